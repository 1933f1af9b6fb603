#pragma once

#include <glibmm/ustring.h>

namespace zolvo::ui {

// `text` without the Unicode white space around it.
Glib::ustring trimmed(const Glib::ustring& text);

}  // namespace zolvo::ui
