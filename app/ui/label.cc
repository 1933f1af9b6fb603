#include "ui/label.h"

#include "ui/css.h"

namespace zolvo::ui {

NeuLabel::NeuLabel(const Glib::ustring& text, double size) {
  get_style_context()->add_class("neulabel");
  setTextStyle(*this, {.size = size});
  setText(text);
}

void NeuLabel::setText(const Glib::ustring& text) {
  set_text(text.uppercase());
}

}  // namespace zolvo::ui
