#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "ui/toast.h"

namespace zolvo {

// The root view: the kit's themes apply from here down, and toasts float over the screens.
class VpnApp final : public Gtk::Box {
 public:
  VpnApp();

 private:
  ui::NeuToastHost _toasts;
  Gtk::Label _placeholder;
};

}  // namespace zolvo
