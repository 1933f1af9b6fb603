#pragma once

#include <functional>

#include <gtkmm/label.h>

#include "screens/flat_button.h"
#include "ui/icon.h"
#include "ui/surface.h"

namespace zolvo {

class AppState;

namespace home {

// The offer of a new version: later hides it until another version is offered; update opens
// the update screen.
class UpdateBanner final : public Gtk::Box {
 public:
  UpdateBanner(AppState& state, std::function<void()> onUpdate);

  // Reads the offer; the banner is shown only while there is one.
  void update();

  const Gtk::Label& text() const { return _text; }
  FlatTextButton& laterButton() { return _later; }
  FlatTextButton& updateButton() { return _update; }

 private:
  AppState& _state;
  ui::NeuBox _surface;
  ui::NeuIcon _icon;
  Gtk::Label _text;
  FlatTextButton _later;
  FlatTextButton _update;
};

}  // namespace home

}  // namespace zolvo
