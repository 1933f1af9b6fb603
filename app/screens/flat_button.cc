#include "screens/flat_button.h"

#include <atkmm/object.h>

namespace zolvo {

FlatTextButton::FlatTextButton(const Glib::ustring& text, const char* role,
                               const ui::TextStyle& style, std::function<void()> onClicked)
    : _onClicked(std::move(onClicked)) {
  get_style_context()->add_class("neu-flat");
  set_focus_on_click(false);
  _text.get_style_context()->add_class(role);
  ui::setTextStyle(_text, style);
  add(_text);
  _text.show();
  setText(text);
}

void FlatTextButton::setText(const Glib::ustring& text) {
  _text.set_text(text);
  get_accessible()->set_name(text);
}

void FlatTextButton::on_clicked() {
  // Copied first: the action may replace the screen that holds this button.
  if (auto action = _onClicked) action();
}

}  // namespace zolvo
