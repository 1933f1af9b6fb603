#pragma once

#include <functional>

#include <glibmm/ustring.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "ui/css.h"

namespace zolvo {

// A text button without a surface of its own; `role` is the text's colour class (muted,
// accent-text, …).
class FlatTextButton final : public Gtk::Button {
 public:
  FlatTextButton(const Glib::ustring& text, const char* role, const ui::TextStyle& style,
                 std::function<void()> onClicked);

  void setText(const Glib::ustring& text);
  Glib::ustring text() const { return _text.get_text(); }

 protected:
  void on_clicked() override;

 private:
  Gtk::Label _text;
  std::function<void()> _onClicked;
};

}  // namespace zolvo
