#include "screens/home_power_button.h"

#include <atkmm/object.h>

#include "async/spawn.h"
#include "services/app_state.h"

namespace zolvo::home {

namespace {

constexpr int kDiscSize = 104;

// The glow while connected: the accent at 45 %, blur radius 28, spread 2.
std::string discRules() {
  return "powerdisc.connected { background-image: linear-gradient(to bottom right, @neu_orange, "
         "@neu_accent); box-shadow: 0 0 " +
         ui::css::px(ui::css::blurLength(28)) + " 2px alpha(@neu_accent, 0.45); }\n";
}

// What assistive technologies call the button in each state.
const char* actionName(VpnState state) {
  switch (state) {
    case VpnState::connecting:
      return "Отменить подключение";
    case VpnState::connected:
      return "Отключиться";
    case VpnState::disconnecting:
      return "Отключение…";
    case VpnState::disconnected:
    case VpnState::error:
      break;
  }
  return "Подключиться";
}

}  // namespace

PowerDisc::PowerDisc() : Glib::ObjectBase("PowerDisc"), ui::CssNameInit("powerdisc") {
  set_size_request(kDiscSize, kDiscSize);
  ui::setLocalStyle(
      *this, "disc",
      "border-radius: " + ui::css::px(ui::css::kRound) +
          "; background-color: @neu_background; box-shadow: " + ui::css::raisedShadow(5) +
          "; transition: background-color 300ms linear, background-image "
          "300ms linear, box-shadow 300ms linear;",
      discRules());
}

void PowerDisc::setConnected(bool connected) {
  auto context = get_style_context();
  if (connected) {
    context->add_class("connected");
  } else {
    context->remove_class("connected");
  }
}

PowerButton::PowerButton(AppState& state)
    : Glib::ObjectBase("PowerButton"),
      ui::CssNameInit("powerbutton"),
      _state(state),
      _outer({.depth = 16, .padding = ui::Insets::all(26), .shape = ui::NeuShape::circle}),
      _inset({.depth = 6, .padding = ui::Insets::all(22), .circle = true}),
      _symbol("power_settings_new", 48),
      _spinner(36, 3) {
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  set_halign(Gtk::ALIGN_CENTER);
  _disc.pack_start(_symbol, true, true);
  _disc.pack_start(_spinner, true, true);
  _inset.pack_start(_disc, true, true);
  _outer.pack_start(_inset, true, true);
  add(_outer);
  show_all_children();
  update();
}

void PowerButton::update() {
  VpnState state = _state.status.state;
  bool connected = state == VpnState::connected;
  bool busy =
      state == VpnState::connecting || state == VpnState::disconnecting || _state.connectStarting;
  _disc.setConnected(connected);
  _symbol.set_visible(!busy);
  _spinner.set_visible(busy);
  auto symbol = _symbol.get_style_context();
  if (connected) {
    symbol->remove_class("muted");
    symbol->add_class("on-accent");
  } else {
    symbol->remove_class("on-accent");
    symbol->add_class("muted");
  }
  get_accessible()->set_name(_state.connectStarting ? "Подключение…" : actionName(state));
}

void PowerButton::on_clicked() {
  // Before the engine has the request there is nothing to cancel yet.
  if (_state.connectStarting) return;
  switch (_state.status.state) {
    case VpnState::disconnected:
    case VpnState::error:
      async::spawn(_state.connect(), "connect");
      break;
    case VpnState::connecting:
    case VpnState::connected:
      async::spawn(_state.disconnect(), "disconnect");
      break;
    case VpnState::disconnecting:
      break;
  }
}

void PowerButton::on_realize() {
  Gtk::Button::on_realize();
  // The hand in every state, also while a tap does nothing.
  GdkWindow* window = gtk_button_get_event_window(gobj());
  GdkCursor* hand = gdk_cursor_new_for_display(gdk_window_get_display(window), GDK_HAND2);
  gdk_window_set_cursor(window, hand);
  g_object_unref(hand);
}

}  // namespace zolvo::home
