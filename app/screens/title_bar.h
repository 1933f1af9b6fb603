#pragma once

#include <functional>

#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "ui/icon.h"

namespace zolvo {

// The bar over a screen pushed above another: a back arrow at the left that runs `onBack`,
// and the title, centred.
class TitleBar final : public Gtk::Box {
 public:
  TitleBar(const Glib::ustring& title, std::function<void()> onBack);

  Gtk::Button& backButton() { return _back; }
  const Gtk::Label& title() const { return _title; }

 private:
  Gtk::Button _back;
  ui::NeuIcon _arrow;
  Gtk::Label _title;
  std::function<void()> _onBack;
};

}  // namespace zolvo
