#pragma once

#include <glibmm/ustring.h>
#include <gtkmm/label.h>

namespace zolvo::ui {

// Centres `label`'s lines, colours it by the text class `role` ("muted", "accent-text", …)
// and wraps it at its container's width instead of widening the container.
void centredText(Gtk::Label& label, const char* role);

}  // namespace zolvo::ui
