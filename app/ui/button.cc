#include "ui/button.h"

#include <atkmm/object.h>

namespace zolvo::ui {

namespace {

// The focus ring's distance from the button's edge (outline-offset in the stylesheet).
constexpr double kFocusGap = 3;

std::string buttonStateRules(const std::string& node) {
  return node + ":disabled { box-shadow: " + css::raisedShadow(2) + "; }\n" + node +
         ":active { box-shadow: " + css::insetShadow(4) + "; }\n";
}

}  // namespace

NeuButton::NeuButton(Gtk::Widget& child, std::function<void()> onPressed,
                     const NeuButtonStyle& style)
    : NeuButton(std::move(onPressed), style) {
  setContent(child);
}

NeuButton::NeuButton(std::function<void()> onPressed, const NeuButtonStyle& style)
    : Glib::ObjectBase("NeuButton"), CssNameInit("neubutton") {
  set_focus_on_click(false);
  signal_state_flags_changed().connect(sigc::mem_fun(*this, &NeuButton::_stateChanged));
  if (style.accent) get_style_context()->add_class("accent");
  std::string declarations = "border-radius: " + css::px(style.radius) +
                             "; padding: " + css::insets(style.padding) +
                             "; box-shadow: " + css::raisedShadow(5) +
                             "; -gtk-outline-radius: " + css::px(style.radius + kFocusGap) + ";";
  setLocalStyle(*this, "surface", declarations, buttonStateRules(cssNodeName(*this)));
  setOnPressed(std::move(onPressed));
}

void NeuButton::setOnPressed(std::function<void()> onPressed) {
  _onPressed = std::move(onPressed);
  set_sensitive(enabled());
}

void NeuButton::setContent(Gtk::Widget& child) {
  // Centred and shrink-wrapped.
  child.set_halign(Gtk::ALIGN_CENTER);
  child.set_valign(Gtk::ALIGN_CENTER);
  add(child);
}

bool NeuButton::pressed() const {
  return (get_state_flags() & Gtk::STATE_FLAG_ACTIVE) != 0;
}

void NeuButton::on_clicked() {
  // Copied first: the action may replace this button's action, or the whole screen.
  if (auto action = _onPressed) action();
}

void NeuButton::on_realize() {
  Gtk::Button::on_realize();
  _updateCursor();
}

void NeuButton::_stateChanged(Gtk::StateFlags previous) {
  Gtk::StateFlags now = get_state_flags();
  if ((previous ^ now) & Gtk::STATE_FLAG_ACTIVE) {
    // Released and pressed looks swap at once: the style is computed once without transitions.
    auto context = get_style_context();
    context->add_class("neu-instant");
    context->get_color(now);
    context->remove_class("neu-instant");
  }
  if ((previous ^ now) & Gtk::STATE_FLAG_INSENSITIVE) _updateCursor();
}

void NeuButton::_updateCursor() {
  GdkWindow* window = gtk_button_get_event_window(gobj());
  if (window == nullptr) return;
  if (is_sensitive()) {
    GdkCursor* hand = gdk_cursor_new_for_display(gdk_window_get_display(window), GDK_HAND2);
    gdk_window_set_cursor(window, hand);
    g_object_unref(hand);
  } else {
    // The parent's cursor: the normal arrow.
    gdk_window_set_cursor(window, nullptr);
  }
}

NeuIconButton::NeuIconButton(std::string icon, std::function<void()> onPressed,
                             const Glib::ustring& tooltip)
    : Glib::ObjectBase("NeuIconButton"),
      NeuButton(std::move(onPressed), {.radius = 12, .padding = Insets::all(10)}),
      _icon(std::move(icon), 20) {
  _icon.get_style_context()->add_class("muted");
  setContent(_icon);
  setTooltip(tooltip);
}

void NeuIconButton::setTooltip(const Glib::ustring& tooltip) {
  set_tooltip_text(tooltip);
  get_accessible()->set_name(tooltip);
}

}  // namespace zolvo::ui
