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

}  // namespace zolvo::ui
