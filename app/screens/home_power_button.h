#pragma once

#include <gtkmm/button.h>

#include "platform/vpn_engine.h"
#include "ui/css.h"
#include "ui/icon.h"
#include "ui/spinner.h"
#include "ui/surface.h"

namespace zolvo {

class AppState;

namespace home {

// The disc at the centre of the power button: raised and plain, or filled with the accent
// gradient and glowing while connected. Its changes take 300 ms.
class PowerDisc final : public ui::CssNameInit, public Gtk::Box {
 public:
  PowerDisc();
  void setConnected(bool connected);
};

// The large round button that connects and disconnects. Its look follows the engine's state,
// never the tap itself.
class PowerButton final : public ui::CssNameInit, public Gtk::Button {
 public:
  explicit PowerButton(AppState& state);

  void update();

  const PowerDisc& disc() const { return _disc; }
  const ui::NeuIcon& symbol() const { return _symbol; }
  const ui::NeuSpinner& spinner() const { return _spinner; }

 protected:
  void on_clicked() override;
  void on_realize() override;

 private:
  AppState& _state;
  ui::NeuBox _outer;
  ui::NeuInset _inset;
  PowerDisc _disc;
  ui::NeuIcon _symbol;
  ui::NeuSpinner _spinner;
};

}  // namespace home

}  // namespace zolvo
