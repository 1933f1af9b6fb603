#pragma once

#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>
#include <gtkmm/scrolledwindow.h>

#include "async/scope.h"
#include "async/task.h"
#include "screens/flat_button.h"
#include "screens/home_header.h"
#include "screens/home_power_button.h"
#include "screens/home_tiles.h"
#include "screens/screen.h"
#include "screens/subscription_card.h"
#include "screens/update_banner.h"
#include "ui/column.h"
#include "ui/label.h"
#include "ui/spinner.h"
#include "ui/surface.h"

namespace zolvo {

// The main screen of a signed-in user: the header, the update offer, the power button with the
// connection's state, and the tiles that lead on, with the subscription between them. Pulling
// the list down past its top refreshes the profile.
class HomeScreen final : public Screen {
 public:
  HomeScreen(AppState& state, Navigator& navigator);

  void update() override;

  // The parts, for tests.
  home::Header& header() { return _header; }
  home::UpdateBanner& banner() { return _banner; }
  home::PowerButton& powerButton() { return _power; }
  const ui::NeuLabel& stateText() const { return _stateLabel; }
  const Gtk::Label& cancelHint() const { return _cancelHint; }
  const Gtk::Label& message() const { return _message; }
  const Gtk::Label& blockNotice() const { return _blockNotice; }
  FlatTextButton& liftButton() { return _lift; }
  home::Tile& serverTile() { return _server; }
  home::Tile& routingTile() { return _routing; }
  home::Tile& accountTile() { return _account; }
  home::SubscriptionCard& subscriptionCard() { return _subscription; }
  Gtk::ScrolledWindow& scroller() { return _scroller; }
  // True while a refresh started by pulling is running.
  bool pullRefreshing() const { return _pulling; }

 private:
  void _open(Destination destination);
  void _pulled(Gtk::PositionType edge);
  bool _scrolled(GdkEventScroll* event);
  bool _inScrollGesture(guint32 time) const;
  void _startPullRefresh();
  async::Task<void> _pullRefresh();

  AppState& _state;
  Navigator& _navigator;
  bool _pulling = false;
  // The last scroll event's time and whether its gesture goes on.
  guint32 _lastScrollTime = 0;
  bool _scrolling = false;
  bool _refreshedInGesture = false;

  Gtk::Overlay _overlay;
  ui::ScrollingColumn _scroller;
  home::Header _header;
  home::UpdateBanner _banner;
  home::PowerButton _power;
  ui::NeuLabel _stateLabel;
  Gtk::Label _cancelHint;
  Gtk::Label _message;
  // While the kill switch blocks the internet with no tunnel up: why, and the way to lift it.
  Gtk::Label _blockNotice;
  FlatTextButton _lift;
  home::Tile _server;
  home::Tile _routing;
  home::SubscriptionCard _subscription;
  home::Tile _account;
  Gtk::Revealer _pullIndicator;
  ui::NeuBox _pullDisc;
  ui::NeuSpinner _pullSpinner;
  // Last, so that its work is dropped before the widgets it touches go.
  async::Scope _scope;
};

}  // namespace zolvo
