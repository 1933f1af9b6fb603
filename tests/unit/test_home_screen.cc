// The home screen on a real display: the power button in every engine state, the texts under
// it, the tiles, the subscription card, the update banner, the header's actions, pulling to
// refresh.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <gtkmm/adjustment.h>

#include "models/display_text.h"
#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "ui/column.h"

// X11 after gtkmm, whose names its macros would break.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

using namespace zolvo;
using namespace std::chrono_literals;
using test::click;

namespace {

constexpr std::int64_t kGb = 1073741824;

class HomeScreenTest : public test::ScreenTest {
 protected:
  HomeScreen& home() { return first<HomeScreen>(); }

  void setStatus(VpnState s, std::optional<std::string> message = std::nullopt) {
    state.status = {s, std::move(message)};
    state.notify();
    test::settle();
  }

  int profileRequests() const {
    int count = 0;
    for (const auto& request : service->requests()) {
      count += request["path"] == "/api/client/profile";
    }
    return count;
  }

  // The demo account with its first server's country code replaced.
  static test::DevService::Json demoWithCountry(const std::string& code) {
    std::ifstream file(test::DevService::demoDataPath());
    auto data = test::DevService::Json::parse(file);
    data["accounts"][0]["profile"]["servers"][0]["country_code"] = code;
    test::DevService::Json accounts = test::DevService::Json::object();
    accounts["accounts"] = data["accounts"];
    return accounts;
  }
};

UpdateInfo offer(std::string version) {
  UpdateInfo info;
  info.version = std::move(version);
  return info;
}

class TestTray final : public DesktopTray {
 public:
  void hideToTray() override { ++hidden; }
  int hidden = 0;
};

Instant utc(const char* text) {
  return parseIso8601(text);
}

TEST(HomeTexts, GigabytesExpiryAndTraffic) {
  // Halves of a tenth round up; the largest count does not overflow.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0.0 ГБ"},
      {3 * kGb / 2, "1.5 ГБ"},
      {50 * kGb, "50.0 ГБ"},
      {kGb / 25, "0.0 ГБ"},
      {kGb / 20 + 1, "0.1 ГБ"},
      {kGb / 4, "0.3 ГБ"},
      {kGb / 4 - 1, "0.2 ГБ"},
      {3 * kGb / 4, "0.8 ГБ"},
      {9 * kGb / 4, "2.3 ГБ"},
      {-1, "0.0 ГБ"},
      {std::numeric_limits<std::int64_t>::max(), "8589934592.0 ГБ"},
  };
  for (const auto& [bytes, text] : sizes) {
    EXPECT_EQ(home::_gb(bytes), text) << bytes;
  }

  GTimeZone* ahead = g_time_zone_new_identifier("+03:00");
  ASSERT_NE(ahead, nullptr);
  EXPECT_EQ(home::expiryText(utc("2025-12-31T21:30:00Z"), ahead), "до 01.01.2026");
  EXPECT_EQ(home::expiryText(utc("2026-03-05T10:00:00Z"), ahead), "до 05.03.2026");
  EXPECT_EQ(home::expiryText(std::nullopt, ahead), "бессрочно");
  g_time_zone_unref(ahead);

  Profile unlimited;
  unlimited.trafficUsedBytes = 5 * kGb;
  EXPECT_EQ(home::trafficText(unlimited), "5.0 ГБ");
  EXPECT_EQ(home::trafficShare(unlimited), 0);
  Profile over;
  over.trafficUsedBytes = 15 * kGb;
  over.trafficLimitBytes = 10 * kGb;
  EXPECT_EQ(home::trafficText(over), "15.0 ГБ / 10.0 ГБ");
  EXPECT_GE(home::trafficShare(over), 1);
}

TEST_F(HomeScreenTest, PowerButtonAndTextsFollowTheEngineState) {
  signIn();
  showApp();
  struct Case {
    VpnState state;
    const char* label;
    bool spinner;
    bool glowing;
    bool cancelHint;
  };
  const Case cases[] = {
      {VpnState::disconnected, "ОТКЛЮЧЕНО", false, false, false},
      {VpnState::connecting, "ПОДКЛЮЧЕНИЕ…", true, false, true},
      {VpnState::connected, "ПОДКЛЮЧЕНО", false, true, false},
      {VpnState::disconnecting, "ОТКЛЮЧЕНИЕ…", true, false, false},
      {VpnState::error, "ОШИБКА", false, false, false},
  };
  for (const auto& c : cases) {
    setStatus(c.state);
    auto& power = home().powerButton();
    EXPECT_EQ(home().stateText().get_text(), c.label);
    EXPECT_EQ(power.spinner().get_visible(), c.spinner) << c.label;
    EXPECT_EQ(power.symbol().get_visible(), !c.spinner) << c.label;
    EXPECT_EQ(power.disc().get_style_context()->has_class("connected"), c.glowing) << c.label;
    EXPECT_EQ(power.symbol().get_style_context()->has_class("on-accent"), c.glowing) << c.label;
    EXPECT_EQ(home().cancelHint().get_visible(), c.cancelHint) << c.label;
    EXPECT_FALSE(power.get_accessible()->get_name().empty()) << c.label;
  }
}

TEST_F(HomeScreenTest, ATapConnectsCancelsDisconnectsOrWaits) {
  signIn();
  showApp();
  // Every tap reaches the button, whichever content the disc shows at the time.
  int taps = 0;
  home().powerButton().signal_clicked().connect([&] { ++taps; });
  // Disconnecting: a tap does nothing.
  setStatus(VpnState::disconnecting);
  click(home().powerButton());
  EXPECT_EQ(taps, 1);
  test::runLoopFor(100ms);
  EXPECT_FALSE(engine.request());
  EXPECT_EQ(engine.status().state, VpnState::disconnected);

  // Error: a tap connects.
  setStatus(VpnState::error, "сбой");
  engine.outcome = {VpnState::connecting, std::nullopt};
  click(home().powerButton());
  EXPECT_EQ(taps, 2);
  waitFor([&] { return state.status.state == VpnState::connecting; }, "connecting");
  ASSERT_TRUE(engine.request());

  // Connecting: a tap cancels through disconnect.
  click(home().powerButton());
  waitFor([&] { return state.status.state == VpnState::disconnected; }, "cancelled");
}

// The profile refresh before a connect may take seconds: the tap shows the connecting look at
// once, and further taps start nothing until the engine has the request.
TEST_F(HomeScreenTest, ATapShowsConnectingAtOnceWhileTheRefreshRuns) {
  // With the kill switch on, a connect waits for no refresh.
  prefs->setString("kill_switch", "off");
  signIn();
  showApp();
  // Long enough for the taps below on a loaded machine, within the connect's refresh limit.
  service->setFault({{"endpoint", "profile"}, {"delay_ms", 4000}, {"times", 1}});
  const int before = profileRequests();
  click(home().powerButton());
  test::settle();
  EXPECT_EQ(state.status.state, VpnState::disconnected);
  EXPECT_TRUE(home().powerButton().spinner().get_visible());
  EXPECT_EQ(home().stateText().get_text(), "ПОДКЛЮЧЕНИЕ…");
  EXPECT_FALSE(home().cancelHint().get_visible()) << "nothing to cancel yet";
  click(home().powerButton());
  click(home().powerButton());
  test::settle();
  ASSERT_TRUE(state.connectStarting) << "the taps came after the refresh; nothing was tested";
  waitFor([&] { return state.status.state == VpnState::connected; }, "connected");
  settleTasks();
  EXPECT_EQ(profileRequests(), before + 1) << "a further tap started another connect";
  EXPECT_EQ(engine.status().state, VpnState::connected) << "a further tap cancelled";
  EXPECT_FALSE(state.connectStarting);
}

TEST_F(HomeScreenTest, TheMessageIsTheStatusOwnOrTheLastError) {
  signIn();
  showApp();
  EXPECT_FALSE(home().message().get_visible());
  state.error = "Выберите сервер";
  setStatus(VpnState::disconnected);
  EXPECT_TRUE(home().message().get_visible());
  EXPECT_EQ(home().message().get_text(), "Выберите сервер");
  // The engine's text form marks the client's own failures; the user reads the message alone.
  setStatus(VpnState::error, "Exception: xray не открыл порт 10808");
  EXPECT_EQ(home().message().get_text(), "xray не открыл порт 10808");
  EXPECT_TRUE(home().message().get_style_context()->has_class("accent-text"));
  state.error.reset();
  setStatus(VpnState::disconnected);
  EXPECT_FALSE(home().message().get_visible());
}

TEST_F(HomeScreenTest, ABlockWithoutATunnelIsToldWithTheWayToLiftIt) {
  signIn();
  showApp();
  EXPECT_FALSE(home().blockNotice().get_visible());
  EXPECT_FALSE(home().liftButton().get_visible());
  engine.blocked = KillSwitchSettings{.on = true};
  setStatus(VpnState::connected);
  EXPECT_FALSE(home().blockNotice().get_visible()) << "the tunnel carries the traffic";
  setStatus(VpnState::error, "Exception: сервер недоступен");
  EXPECT_TRUE(home().blockNotice().get_visible());
  EXPECT_EQ(home().blockNotice().get_text(),
            "Интернет заблокирован, пока вы не отключитесь или не подключитесь снова.");
  EXPECT_TRUE(home().liftButton().get_visible());
  EXPECT_EQ(home().liftButton().get_accessible()->get_name(), "Разблокировать интернет");
  state.blockLeftBehind = true;
  setStatus(VpnState::disconnected);
  EXPECT_EQ(home().blockNotice().get_text(),
            "Интернет заблокирован: VPN был прерван. Подключитесь снова или разблокируйте "
            "интернет.");
  click(home().liftButton());
  ASSERT_TRUE(test::runLoopUntil([&] { return !home().liftButton().get_visible(); }));
  EXPECT_FALSE(engine.blocked);
  EXPECT_FALSE(home().blockNotice().get_visible());
}

TEST_F(HomeScreenTest, BeforeTheFirstProfileThereIsNoCardAndNoServer) {
  prefs->setString("token", "t");
  showApp();
  EXPECT_EQ(home().serverTile().title(), "Не выбран");
  EXPECT_FALSE(home().subscriptionCard().get_visible());
  EXPECT_EQ(home().routingTile().title(), std::string(label(state.routing().mode)));
  EXPECT_EQ(home().accountTile().title(), "Сменить пароль");
  EXPECT_EQ(home().serverTile().flag(), nullptr);
}

TEST_F(HomeScreenTest, TilesAndCardShowTheProfile) {
  signIn();
  showApp();
  EXPECT_EQ(home().serverTile().title(), "Нидерланды — Амстердам · VLESS Reality");
  ASSERT_NE(home().serverTile().flag(), nullptr);
  EXPECT_TRUE(home().serverTile().flag()->showsFlag());

  auto& card = home().subscriptionCard();
  EXPECT_TRUE(card.get_visible());
  EXPECT_EQ(card.plan().get_text(), "Премиум · 12 месяцев");
  EXPECT_EQ(card.stateText().get_text(), "активна");
  GTimeZone* local = g_time_zone_new_local();
  EXPECT_EQ(card.expiry().get_text(), home::expiryText(state.profile->expiresAt, local));
  g_time_zone_unref(local);
  EXPECT_EQ(card.traffic().get_text(), "13.0 ГБ / 100.0 ГБ");
  EXPECT_NEAR(card.progress().value(), 0.13, 1e-9);
}

// Texts that a locale's collation counts as equal are still different texts to show.
TEST_F(HomeScreenTest, ATileShowsEveryNewTitleByItsBytes) {
  prefs->setString("token", "t");
  showApp();
  auto& tile = home().serverTile();
  for (const char* title :
       {"abcdef", "ａｂｃｄｅｆ", "abc123", "abc¹²³", "caf\u00e9", "cafe\u0301"}) {
    tile.setTitle(title);
    EXPECT_EQ(tile.title().raw(), title);
  }
}

TEST_F(HomeScreenTest, AServerWithoutACountryShowsTheGlobe) {
  service->setData(demoWithCountry(""));
  signIn();
  showApp();
  ASSERT_NE(home().serverTile().flag(), nullptr);
  EXPECT_FALSE(home().serverTile().flag()->showsFlag());
}

TEST_F(HomeScreenTest, LaterHidesTheBannerUntilAnotherVersionIsOffered) {
  signIn();
  showApp();
  EXPECT_FALSE(home().banner().get_visible());
  state.availableUpdate = offer("2.0.0");
  state.notify();
  ASSERT_TRUE(home().banner().get_visible());
  EXPECT_EQ(home().banner().text().get_text(), "Доступна версия 2.0.0");
  test::settle();
  click(home().banner().laterButton());
  waitFor([&] { return !home().banner().get_visible(); }, "banner hidden");
  EXPECT_EQ(prefs->getString("skipped_update"), "2.0.0");
  state.availableUpdate = offer("2.1.0");
  state.notify();
  EXPECT_TRUE(home().banner().get_visible());
  EXPECT_EQ(home().banner().text().get_text(), "Доступна версия 2.1.0");
}

TEST_F(HomeScreenTest, TheTrayButtonShowsOnlyWhileATrayIsUp) {
  signIn();
  showApp();
  auto& button = home().header().trayButton();
  EXPECT_FALSE(button.get_visible());
  TestTray tray;
  DesktopTray::ready().set(&tray);
  EXPECT_TRUE(button.get_visible());
  test::settle();
  // With its arrow, not an empty sliver.
  EXPECT_TRUE(button.icon().get_is_drawable());
  EXPECT_GE(button.get_allocated_width(), 40);
  EXPECT_GE(button.get_allocated_width(), home().header().refreshButton().get_allocated_width());
  click(button);
  EXPECT_EQ(tray.hidden, 1);
  DesktopTray::ready().set(nullptr);
  EXPECT_FALSE(button.get_visible());
}

TEST_F(HomeScreenTest, HeaderShowsTheVersionAndNamesItsButtons) {
  signIn();
  showApp();
  auto& header = home().header();
  EXPECT_EQ(header.version().get_text(), "v" ZOLVO_VERSION);
  EXPECT_EQ(header.trayButton().get_accessible()->get_name(), "Свернуть в трей");
  EXPECT_EQ(header.refreshButton().get_accessible()->get_name(), "Обновить");
  EXPECT_EQ(header.themeButton().get_accessible()->get_name(), "Тема");
  EXPECT_EQ(header.logoutButton().get_accessible()->get_name(), "Выйти");
  EXPECT_EQ(home().serverTile().get_accessible()->get_name(), "Сервер");
  EXPECT_EQ(home().routingTile().get_accessible()->get_name(), "Маршрутизация");
  EXPECT_EQ(home().accountTile().get_accessible()->get_name(), "Аккаунт");
  EXPECT_EQ(home().banner().laterButton().get_accessible()->get_name(), "Позже");
  // With the banner's own "Обновить" on view too, and the tray button.
  TestTray tray;
  DesktopTray::ready().set(&tray);
  state.availableUpdate = offer("2.0.0");
  state.notify();
  test::settle();
  expectDistinctNames(home());
  DesktopTray::ready().set(nullptr);
}

TEST_F(HomeScreenTest, TheRefreshButtonAndPullingTheListRefresh) {
  signIn();
  showApp();
  int before = profileRequests();
  click(home().header().refreshButton());
  settleTasks();
  EXPECT_EQ(profileRequests(), before + 1);

  // Slows the next profile answer so that the pull's spinner can be seen.
  service->setFault({{"endpoint", "profile"}, {"delay_ms", 1000}, {"times", 1}});
  auto& list = home().scroller();
  test::pointerTo(list, list.get_allocated_width() / 2.0, 200);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  for (int i = 0; i < 3 && !home().pullRefreshing(); ++i) {
    XTestFakeButtonEvent(display, 4, True, CurrentTime);
    XTestFakeButtonEvent(display, 4, False, CurrentTime);
    XFlush(display);
    test::settle();
  }
  EXPECT_TRUE(home().pullRefreshing());
  waitFor([&] { return !home().pullRefreshing(); }, "pull refresh ends");
  settleTasks();
  EXPECT_EQ(profileRequests(), before + 2);
}

// Wheel notches on the list, `count` of them `gapMs` apart, at the top of the list. The X
// server spaces them (XTest's delay), so their time stamps keep that gap however late this
// process gets to run; the loop handles them as they come.
void wheelUp(Gtk::Widget& list, int count, int gapMs) {
  test::pointerTo(list, list.get_allocated_width() / 2.0, 200);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(display, 4, True, i == 0 ? CurrentTime : gapMs);
    XTestFakeButtonEvent(display, 4, False, CurrentTime);
  }
  XFlush(display);
  test::runLoopFor(std::chrono::milliseconds(count * gapMs));
  test::settle();
}

TEST_F(HomeScreenTest, AWheelGestureRefreshesOnceAndNotWhileARefreshRuns) {
  signIn();
  showApp();
  auto& list = home().scroller();
  int before = profileRequests();
  // One gesture of many notches, each refresh ending before the next notch.
  wheelUp(list, 6, 30);
  settleTasks();
  EXPECT_EQ(profileRequests(), before + 1);

  // After a pause, a new gesture refreshes again; while that refresh runs, further gestures
  // start none.
  test::runLoopFor(600ms);
  // Slow enough that the later gestures come while it runs, however loaded the machine.
  state.apiLimits.profile = 10s;
  service->setFault({{"endpoint", "profile"}, {"delay_ms", 4000}, {"times", 1}});
  wheelUp(list, 1, 60);
  EXPECT_TRUE(home().pullRefreshing());
  test::runLoopFor(600ms);
  wheelUp(list, 2, 30);
  EXPECT_TRUE(home().pullRefreshing()) << "the refresh ended before the later gestures";
  waitFor([&] { return !home().pullRefreshing(); }, "pull refresh ends");
  settleTasks();
  EXPECT_EQ(profileRequests(), before + 2);
}

TEST_F(HomeScreenTest, ContentStaysInACentredColumnInAWideWindow) {
  signIn();
  state.availableUpdate = offer("1.1.0");
  showApp(1280, 720);
  test::settle();
  const std::pair<Gtk::Widget*, const char*> parts[] = {
      {&home().serverTile(), "server tile"},
      {&home().accountTile(), "account tile"},
      {&home().banner(), "update banner"},
      {&home().header(), "header"},
  };
  for (const auto& [widget, name] : parts) {
    int x = 0;
    int y = 0;
    ASSERT_TRUE(widget->translate_coordinates(*window, 0, 0, x, y)) << name;
    EXPECT_EQ(widget->get_allocated_width(), ui::kColumnWidth) << name;
    EXPECT_EQ(x, (1280 - ui::kColumnWidth) / 2) << name;
  }
  // The background fills the window: the list's scroller is as wide as the window.
  EXPECT_EQ(home().scroller().get_allocated_width(), 1280);
}

// At the default window size every choice and mode of the demo account shows whole, and the
// update banner stays on one line.
TEST_F(HomeScreenTest, TheDemoAccountsTextsFitAtTheDefaultSize) {
  signIn();
  state.availableUpdate = offer("10.20.30");
  showApp(1280, 720);
  auto whole = [](const Gtk::Label& label) {
    return !pango_layout_is_ellipsized(const_cast<Gtk::Label&>(label).get_layout()->gobj());
  };
  std::vector<Selection> choices;
  for (const auto& server : state.profile->servers) {
    for (const auto& endpoint : server.endpoints)
      choices.push_back(Selection::endpoint(endpoint.id));
  }
  for (const auto& chain : state.profile->chains) choices.push_back(Selection::chain(chain.id));
  for (const auto& choice : choices) {
    prefs->setString("selection", choice.encode());
    state.notify();
    test::settle();
    EXPECT_TRUE(whole(home().serverTile().titleLabel())) << state.selectionTitle();
    EXPECT_EQ(home().serverTile().get_tooltip_text(), "") << state.selectionTitle();
  }
  for (RoutingMode mode : {RoutingMode::ruDirect, RoutingMode::all, RoutingMode::list}) {
    RoutingSettings settings = state.routing();
    settings.mode = mode;
    test::runTask(state.saveRouting(std::move(settings)));
    test::settle();
    EXPECT_TRUE(whole(home().routingTile().titleLabel())) << label(mode);
  }
  EXPECT_EQ(pango_layout_get_line_count(
                const_cast<Gtk::Label&>(home().banner().text()).get_layout()->gobj()),
            1);
}

// A title that must be cut shows whole in the tile's tooltip.
TEST_F(HomeScreenTest, ACutTitleShowsWholeInATooltip) {
  prefs->setString("token", "t");
  showApp(1280, 720);
  auto& tile = home().serverTile();
  const std::string longTitle(200, 'W');
  tile.setTitle(longTitle);
  test::settle();
  EXPECT_EQ(tile.get_tooltip_text(), ellipsized(longTitle));
  tile.setTitle("Короткое");
  test::settle();
  EXPECT_EQ(tile.get_tooltip_text(), "");
}

TEST_F(HomeScreenTest, TabWalksTheHeaderThePowerButtonAndTheTilesInOrder) {
  signIn();
  showApp(1280, 720);
  auto& header = home().header();
  Gtk::Widget* order[] = {&header.refreshButton(), &header.themeButton(), &header.logoutButton(),
                          &home().powerButton(),   &home().serverTile(),  &home().routingTile(),
                          &home().accountTile()};
  std::size_t reached = 0;
  // From the control the window focused as it showed, if any.
  for (int i = 0; i < 12 && reached < std::size(order); ++i) {
    Gtk::Widget* focus = window->get_focus();
    for (std::size_t j = reached; j < std::size(order); ++j) {
      if (focus == order[j]) {
        EXPECT_EQ(j, reached) << "out of order";
        reached = j + 1;
      }
    }
    test::key(XK_Tab);
  }
  EXPECT_EQ(reached, std::size(order)) << "every control is reached with Tab";
  // The account tile lies below the fold of a 720 px window: Tab scrolled it into view.
  EXPECT_GT(home().scroller().get_vadjustment()->get_value(), 0);
}

}  // namespace
