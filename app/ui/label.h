#pragma once

#include <glibmm/ustring.h>
#include <gtkmm/label.h>

namespace zolvo::ui {

// A section caption or state label: the text in capitals, `muted`, weight 500, letter spacing
// 2.2, at font size `size`.
class NeuLabel final : public Gtk::Label {
 public:
  NeuLabel(const Glib::ustring& text, double size);

  void setText(const Glib::ustring& text);
};

}  // namespace zolvo::ui
