// The routing screen on a real display against the stand-in service: the areas per mode, what
// saving stores and restarts, resetting, and the read-only look of a plan without own settings.

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "screens/routing_screen.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::click;
using test::runTask;
using Json = test::DevService::Json;

namespace {

class RoutingScreenTest : public test::ScreenTest {
 protected:
  RoutingScreen& open() {
    showApp();
    click(first<HomeScreen>().routingTile());
    auto* screen = dynamic_cast<RoutingScreen*>(&app->topScreen());
    if (screen == nullptr) throw std::logic_error("the routing tile opened no routing screen");
    waitForSlide();
    return *screen;
  }

  void storeRouting(const Json& settings) {
    prefs->setString("routing", settings.dump());
    runTask(prefs->persisted());
  }

  Json stored() const {
    auto text = prefs->getString("routing");
    return text ? Json::parse(*text) : Json();
  }
};

TEST(RoutingLines, TrimsAndDropsEmptyLinesOnly) {
  EXPECT_EQ(routingLines("  a.com  \n\n\tb.com\r\n \na.com"),
            (std::vector<std::string>{"a.com", "b.com", "a.com"}));
  EXPECT_TRUE(routingLines("").empty());
  EXPECT_TRUE(routingLines("\n \n").empty());
  EXPECT_EQ(routingLines("geoip:ru"), std::vector<std::string>{"geoip:ru"});
}

TEST_F(RoutingScreenTest, EachModeShowsItsAreasAndTitles) {
  signIn();
  auto& screen = open();
  EXPECT_EQ(screen.titleBar().title().get_text(), "МАРШРУТИЗАЦИЯ");
  EXPECT_FALSE(screen.notice().get_visible());
  EXPECT_TRUE(screen.buttons().get_visible());
  struct Case {
    RoutingMode mode;
    const char* proxyTitle;
    bool direct;
  };
  const Case cases[] = {
      {RoutingMode::all, "ВСЕГДА ЧЕРЕЗ VPN", false},
      {RoutingMode::list, "ЧЕРЕЗ VPN (ТОЛЬКО ЭТИ)", false},
      {RoutingMode::ruDirect, "ВСЕГДА ЧЕРЕЗ VPN", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(label(c.mode)));
    click(screen.modeRow(c.mode));
    test::settle();
    EXPECT_EQ(screen.workingCopy().mode, c.mode);
    for (RoutingMode other : {RoutingMode::ruDirect, RoutingMode::all, RoutingMode::list}) {
      EXPECT_EQ(screen.modeRow(other).selected(), other == c.mode);
    }
    EXPECT_EQ(Glib::ustring(screen.proxyTitle().get_text()).uppercase(), c.proxyTitle);
    EXPECT_TRUE(screen.proxyArea().get_visible());
    EXPECT_EQ(screen.directDomainsArea().get_visible(), c.direct);
    EXPECT_EQ(screen.directIpsArea().get_visible(), c.direct);
  }
  // Left without saving: nothing stored.
  click(screen.modeRow(RoutingMode::list));
  click(screen.titleBar().backButton());
  settleTasks();
  EXPECT_FALSE(prefs->getString("routing"));
  EXPECT_EQ(state.routing().mode, RoutingMode::ruDirect);
}

TEST_F(RoutingScreenTest, ModesAreRadioButtonsAndEveryControlHasItsOwnName) {
  signIn();
  auto& screen = open();
  for (RoutingMode mode : {RoutingMode::ruDirect, RoutingMode::all, RoutingMode::list}) {
    expectRadio(screen.modeRow(mode), screen.workingCopy().mode == mode);
  }
  click(screen.modeRow(RoutingMode::list));
  expectRadio(screen.modeRow(RoutingMode::list), true);
  expectRadio(screen.modeRow(RoutingMode::ruDirect), false);
  click(screen.modeRow(RoutingMode::ruDirect));
  test::settle();
  expectDistinctNames(screen);
}

TEST_F(RoutingScreenTest, SavingStoresEveryListAndReconnectsOnlyWhenConnected) {
  signIn();
  storeRouting({{"mode", "ru_direct"},
                {"direct_domains", Json::array({"domain:ru"})},
                {"direct_ips", Json::array({"10.0.0.0/8"})},
                {"proxy_domains", Json::array()},
                {"block_ads", false},
                {"bypass_apps", Json::array({"firefox"})}});
  struct Case {
    bool connected;
    const char* toast;
  };
  for (const Case c : {Case{false, "Сохранено"}, Case{true, "Сохранено, переподключаюсь…"}}) {
    SCOPED_TRACE(c.toast);
    if (c.connected) {
      runTask(state.connect());
      settleTasks();
      ASSERT_EQ(state.status.state, VpnState::connected);
    }
    const int connects = engine.connects;
    auto& screen = open();
    screen.proxyField().setText("  a.example  \n\n b.example ");
    click(screen.modeRow(RoutingMode::all));
    click(screen.adsSwitch());
    click(screen.saveButton());
    waitFor([&] { return toastText() == c.toast; }, "the toast");
    if (c.connected) {
      waitFor([&] { return engine.connects == connects + 1; }, "the tunnel is connected again");
    } else {
      test::runLoopFor(200ms);
    }
    settleTasks();
    Json saved = stored();
    EXPECT_EQ(saved["mode"], "all");
    EXPECT_EQ(saved["proxy_domains"], Json::array({"a.example", "b.example"}));
    // Lists of hidden areas and the applications list stay as they were.
    EXPECT_EQ(saved["direct_domains"], Json::array({"domain:ru"}));
    EXPECT_EQ(saved["direct_ips"], Json::array({"10.0.0.0/8"}));
    EXPECT_EQ(saved["bypass_apps"], Json::array({"firefox"}));
    EXPECT_EQ(saved["block_ads"], !c.connected);  // toggled on, then off again
    EXPECT_EQ(engine.connects, connects + (c.connected ? 1 : 0));
    // The kill switch's block stays through the reconnect: nothing gets out meanwhile.
    EXPECT_EQ(engine.lifts, 0);
    EXPECT_EQ(app->pushedCount(), 1u);  // the screen stays open
    click(screen.titleBar().backButton());
    settleTasks();
  }
}

TEST_F(RoutingScreenTest, ResetRestoresTheDefaultsWithoutRestarting) {
  signIn();
  storeRouting({{"mode", "list"}, {"proxy_domains", Json::array({"mine.example"})}});
  runTask(state.connect());
  settleTasks();
  const int connects = engine.connects;
  auto& screen = open();
  EXPECT_EQ(screen.proxyField().text(), "mine.example");
  click(screen.resetButton());
  waitFor([&] { return toastText() == "Возвращены настройки по умолчанию"; }, "the toast");
  settleTasks();
  EXPECT_FALSE(prefs->getString("routing"));
  EXPECT_EQ(screen.workingCopy().mode, RoutingMode::ruDirect);
  EXPECT_EQ(screen.proxyField().text(), "domain:example.org");
  EXPECT_TRUE(screen.modeRow(RoutingMode::ruDirect).selected());
  EXPECT_EQ(engine.connects, connects);
}

TEST_F(RoutingScreenTest, AForbiddingPlanShowsTheAdministratorsSettingsReadOnly) {
  Json profile = demoProfile();
  profile["plan"]["allow_custom_routing"] = false;
  serveProfile(profile);
  signIn();
  storeRouting(
      {{"mode", "list"}, {"proxy_domains", Json::array({"mine.example"})}, {"block_ads", true}});
  auto& screen = open();
  EXPECT_TRUE(screen.notice().get_visible());
  EXPECT_FALSE(screen.buttons().get_visible());
  EXPECT_EQ(screen.workingCopy().mode, RoutingMode::ruDirect);
  EXPECT_EQ(screen.proxyField().text(), "domain:example.org");
  EXPECT_FALSE(screen.adsSwitch().get_active());
  EXPECT_FALSE(screen.adsSwitch().get_sensitive());
  EXPECT_FALSE(screen.proxyField().textView()->get_sensitive());
  click(screen.modeRow(RoutingMode::all));
  EXPECT_EQ(screen.workingCopy().mode, RoutingMode::ruDirect);
  EXPECT_TRUE(screen.modeRow(RoutingMode::ruDirect).selected());
}

// Not routing settings: the plan does not decide them, and a toggle applies at once.
TEST_F(RoutingScreenTest, TheKillSwitchsTwoSwitchesApplyAtOnceWhateverThePlan) {
  Json profile = demoProfile();
  profile["plan"]["allow_custom_routing"] = false;
  serveProfile(profile);
  signIn();
  auto& screen = open();
  EXPECT_TRUE(screen.killSwitch().get_active());
  EXPECT_TRUE(screen.killSwitch().get_sensitive());
  EXPECT_FALSE(screen.lanSwitch().get_active());
  EXPECT_TRUE(screen.lanSwitch().get_sensitive());
  EXPECT_EQ(screen.killSwitch().get_accessible()->get_name(), "Блокировать интернет без VPN");
  EXPECT_EQ(screen.lanSwitch().get_accessible()->get_name(), "Разрешить локальную сеть");

  engine.blocked = KillSwitchSettings{.on = true};
  screen.lanSwitch().set_active(true);
  ASSERT_TRUE(test::runLoopUntil([&] { return engine.blocked && engine.blocked->allowLan; }));
  EXPECT_EQ(prefs->getString("allow_lan"), "on");
  screen.killSwitch().set_active(false);
  ASSERT_TRUE(test::runLoopUntil([&] { return !engine.blocked; }));
  EXPECT_EQ(prefs->getString("kill_switch"), "off");
  EXPECT_FALSE(screen.lanSwitch().get_sensitive());
  EXPECT_EQ(stored(), Json()) << "the routing settings were not touched";
}

TEST_F(RoutingScreenTest, PaintsEachThemesBackground) {
  signIn();
  open();
  expectThemesBackground();
}

}  // namespace
