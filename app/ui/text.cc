#include "ui/text.h"

#include <glib.h>

namespace zolvo::ui {

Glib::ustring trimmed(const Glib::ustring& text) {
  auto begin = text.begin();
  auto end = text.end();
  while (begin != end && g_unichar_isspace(*begin)) ++begin;
  while (end != begin && g_unichar_isspace(*std::prev(end))) --end;
  return Glib::ustring(begin, end);
}

void centredText(Gtk::Label& label, const char* role) {
  label.get_style_context()->add_class(role);
  label.set_justify(Gtk::JUSTIFY_CENTER);
  label.set_line_wrap(true);
  label.set_max_width_chars(1);
}

}  // namespace zolvo::ui
