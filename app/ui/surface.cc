#include "ui/surface.h"

namespace zolvo::ui {

namespace {

std::string surfaceDeclarations(double radius, const Insets& padding, const std::string& shadow) {
  return "border-radius: " + css::px(radius) + "; padding: " + css::insets(padding) +
         "; box-shadow: " + shadow + ";";
}

}  // namespace

NeuBox::NeuBox(const NeuBoxStyle& style)
    : Glib::ObjectBase("NeuBox"), CssNameInit("neubox"), Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  // Forces the first application of the style.
  _style.depth = -1;
  setStyle(style);
}

NeuBox::NeuBox(Gtk::Widget& child, const NeuBoxStyle& style) : NeuBox(style) {
  pack_start(child, true, true);
}

void NeuBox::setStyle(const NeuBoxStyle& style) {
  if (style == _style) return;
  auto context = get_style_context();
  for (NeuGradient gradient : {NeuGradient::accent, NeuGradient::progress}) {
    if (style.gradient == gradient) {
      context->add_class(gradientClass(gradient));
    } else {
      context->remove_class(gradientClass(gradient));
    }
  }
  double radius = style.shape == NeuShape::circle ? css::kRound : style.radius;
  setLocalStyle(*this, "surface",
                surfaceDeclarations(radius, style.padding, css::raisedShadow(style.depth)));
  _style = style;
}

NeuInset::NeuInset(const NeuInsetStyle& style)
    : Glib::ObjectBase("NeuInset"), CssNameInit("neuinset"), Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  _style.depth = -1;
  setStyle(style);
}

NeuInset::NeuInset(Gtk::Widget& child, const NeuInsetStyle& style) : NeuInset(style) {
  pack_start(child, true, true);
}

void NeuInset::setStyle(const NeuInsetStyle& style) {
  if (style == _style) return;
  double radius = style.circle ? css::kRound : style.radius;
  setLocalStyle(*this, "surface",
                surfaceDeclarations(radius, style.padding, css::insetShadow(style.depth)));
  _style = style;
}

}  // namespace zolvo::ui
