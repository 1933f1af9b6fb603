#include "screens/home_screen.h"

#include <gtkmm/adjustment.h>

#include "async/spawn.h"
#include "async/timeout.h"
#include "models/display_text.h"
#include "services/app_state.h"
#include "ui/text.h"

namespace zolvo {

namespace {

// Wheel notches closer together than this belong to one gesture.
constexpr unsigned kScrollGestureGapMs = 400;

}  // namespace

HomeScreen::HomeScreen(AppState& state, Navigator& navigator)
    : _state(state),
      _navigator(navigator),
      _header(state),
      _banner(state, [this] { _open(Destination::update); }),
      _power(state),
      _stateLabel("", 16),
      _cancelHint("Нажмите на кнопку, чтобы отменить"),
      _lift("Разблокировать интернет", "accent-text", {.weight = 600},
            [this] { async::spawn(_state.liftBlock(), "lifting the block"); }),
      _server("language", "Сервер", [this] { _open(Destination::servers); }),
      _routing("alt_route", "Маршрутизация", [this] { _open(Destination::routing); }),
      _account("key", "Аккаунт", [this] { _open(Destination::password); }),
      _pullDisc({.depth = 4, .padding = ui::Insets::all(10), .shape = ui::NeuShape::circle}),
      _pullSpinner(20, 2.5) {
  // Pulled past the top: a touch drag or touchpad overshoots; a mouse wheel turned up at the
  // top does the same.
  _scroller.signal_edge_overshot().connect(sigc::mem_fun(*this, &HomeScreen::_pulled));
  _scroller.signal_scroll_event().connect(sigc::mem_fun(*this, &HomeScreen::_scrolled), false);
  _overlay.add(_scroller);
  pack_start(_overlay, true, true);

  ui::CentredColumn& list = _scroller.column();
  list.set_margin_start(24);
  list.set_margin_end(24);
  list.set_margin_top(16);
  list.set_margin_bottom(32);

  list.pack_start(_header, false, false);
  _banner.set_margin_top(24);
  list.pack_start(_banner, false, false);
  _power.set_margin_top(48);
  list.pack_start(_power, false, false);
  _stateLabel.set_margin_top(32);
  _stateLabel.set_justify(Gtk::JUSTIFY_CENTER);
  list.pack_start(_stateLabel, false, false);
  ui::centredText(_cancelHint, "muted");
  ui::setTextStyle(_cancelHint, {.size = 13});
  list.pack_start(_cancelHint, false, false);
  ui::centredText(_message, "accent-text");
  list.pack_start(_message, false, false);
  ui::centredText(_blockNotice, "muted");
  _blockNotice.set_margin_top(8);
  list.pack_start(_blockNotice, false, false);
  _lift.set_halign(Gtk::ALIGN_CENTER);
  _lift.get_accessible()->set_name("Разблокировать интернет");
  list.pack_start(_lift, false, false);
  _server.set_margin_top(40);
  list.pack_start(_server, false, false);
  _routing.set_margin_top(20);
  list.pack_start(_routing, false, false);
  _subscription.set_margin_top(20);
  list.pack_start(_subscription, false, false);
  _account.set_margin_top(20);
  list.pack_start(_account, false, false);
  _account.setTitle("Сменить пароль");

  // The pull's spinner floats over the top of the list until the refresh has ended.
  _pullDisc.pack_start(_pullSpinner, true, true);
  _pullIndicator.add(_pullDisc);
  _pullIndicator.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  _pullIndicator.set_halign(Gtk::ALIGN_CENTER);
  _pullIndicator.set_valign(Gtk::ALIGN_START);
  _pullIndicator.set_margin_top(16);
  _overlay.add_overlay(_pullIndicator);
  _overlay.set_overlay_pass_through(_pullIndicator, true);

  show_all_children();
  _pullIndicator.set_reveal_child(false);
  update();
}

void HomeScreen::update() {
  _header.update();
  _banner.update();
  _power.update();

  const VpnStatus& status = _state.status;
  _stateLabel.setText(_state.connectStarting ? stateLabel(VpnState::connecting)
                                             : stateLabel(status.state));
  _cancelHint.set_visible(status.state == VpnState::connecting);
  std::optional<std::string> message = status.message ? status.message : _state.error;
  if (message) _message.set_text(ellipsized(shownFailure(*message), kShownMessageLength));
  _message.set_visible(message.has_value());
  const std::optional<std::string> blocked = _state.blockNotice();
  if (blocked) _blockNotice.set_text(*blocked);
  _blockNotice.set_visible(blocked.has_value());
  _lift.set_visible(blocked.has_value());

  _server.setTitle(_state.selectionTitle());
  _server.setFlag(_state.selectionCountry());
  _routing.setTitle(std::string(label(_state.routing().mode)));
  if (_state.profile) _subscription.update(*_state.profile);
  _subscription.set_visible(_state.profile != nullptr);
}

void HomeScreen::_open(Destination destination) {
  if (auto screen = screenFor(destination, _state, _navigator)) {
    _navigator.push(std::move(screen));
  }
}

bool HomeScreen::_inScrollGesture(guint32 time) const {
  return _scrolling && time - _lastScrollTime < kScrollGestureGapMs;
}

void HomeScreen::_pulled(Gtk::PositionType edge) {
  // A wheel or touchpad at the top is handled with its gesture in _scrolled.
  if (edge == Gtk::POS_TOP && !_inScrollGesture(gtk_get_current_event_time())) {
    _startPullRefresh();
  }
}

bool HomeScreen::_scrolled(GdkEventScroll* event) {
  // One gesture: scroll events less than kScrollGestureGapMs apart by their own time stamps,
  // up to a touchpad's stop event. It refreshes at most once, however many notches reach the
  // top.
  if (!_inScrollGesture(event->time)) _refreshedInGesture = false;
  _scrolling = !gdk_event_is_scroll_stop_event(reinterpret_cast<GdkEvent*>(event));
  _lastScrollTime = event->time;
  bool up = event->direction == GDK_SCROLL_UP ||
            (event->direction == GDK_SCROLL_SMOOTH && event->delta_y < 0);
  auto adjustment = _scroller.get_vadjustment();
  if (up && adjustment->get_value() <= adjustment->get_lower() && !_refreshedInGesture) {
    _refreshedInGesture = true;
    _startPullRefresh();
  }
  // The list scrolls as usual.
  return false;
}

void HomeScreen::_startPullRefresh() {
  if (_pulling) return;
  _pulling = true;
  _pullIndicator.set_reveal_child(true);
  _scope.spawn(_pullRefresh(), "refresh");
}

async::Task<void> HomeScreen::_pullRefresh() {
  // The refresh ends even when the screen goes first.
  co_await async::keepRunning(_state.refresh(), "refresh");
  _pulling = false;
  _pullIndicator.set_reveal_child(false);
}

}  // namespace zolvo
