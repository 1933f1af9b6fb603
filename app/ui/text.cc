#include "ui/text.h"

#include <glib.h>

namespace zolvo::ui {

void centredText(Gtk::Label& label, const char* role) {
  label.get_style_context()->add_class(role);
  label.set_justify(Gtk::JUSTIFY_CENTER);
  label.set_line_wrap(true);
  label.set_max_width_chars(1);
}

}  // namespace zolvo::ui
