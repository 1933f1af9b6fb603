// The servers screen on a real display against the stand-in service: what is listed and
// marked for each kind of profile, and what a pick does.

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "screens/servers_screen.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::click;
using test::runTask;
using Json = test::DevService::Json;

namespace {

Json endpoint(int id, const char* protocol, const char* name) {
  return {{"id", id},     {"protocol", protocol},
          {"name", name}, {"address", "203.0.113.1"},
          {"port", 443},  {"uuid", "bf0ee30a-0c7a-4bc6-ab0f-52df66ce619f"}};
}

// Two servers (the second without endpoints and without a country code) and two cascades
// (one without hops); cascade 101 shares its number with the first endpoint.
Json mixedProfile(Json profile) {
  profile["servers"] = Json::array(
      {{{"id", 1},
        {"name", "Нидерланды"},
        {"country_code", "NL"},
        {"endpoints", Json::array({endpoint(101, "vless_reality", "Reality"),
                                   endpoint(102, "wireguard", "WireGuard")})}},
       {{"id", 2}, {"name", "Пустой"}, {"country_code", ""}, {"endpoints", Json::array()}}});
  profile["chains"] = Json::array(
      {{{"id", 101},
        {"name", "Через Амстердам"},
        {"hops", Json::array({endpoint(1, "vless_reality", "a"), endpoint(2, "wireguard", "b")})}},
       {{"id", 7}, {"name", "Без звеньев"}, {"hops", Json::array()}}});
  return profile;
}

class ServersScreenTest : public test::ScreenTest {
 protected:
  // Signs in with `profile`, stores `selection` (none: removed) and opens the screen from the
  // home screen's server tile.
  ServersScreen& open(const Json& profile, std::optional<std::string> selection) {
    serveProfile(profile);
    signIn();
    if (selection) {
      prefs->setString("selection", *selection);
    } else {
      prefs->remove("selection");
    }
    showApp();
    click(first<HomeScreen>().serverTile());
    auto* screen = dynamic_cast<ServersScreen*>(&app->topScreen());
    if (screen == nullptr) throw std::logic_error("the server tile opened no servers screen");
    waitForSlide();
    return *screen;
  }

  static std::vector<std::string> marked(ServersScreen& screen) {
    std::vector<std::string> names;
    for (auto* row : screen.rows()) {
      if (row->selected()) names.push_back(row->title() + "|" + row->subtitle());
    }
    return names;
  }
};

TEST_F(ServersScreenTest, MarksOnlyTheStoredChoice) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> marked;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"e:102", {"WireGuard|WireGuard"}},
      // The cascade, not the endpoint with the same number.
      {"c:101", {"Через Амстердам|VLESS Reality → WireGuard"}},
      {"c:7", {"Без звеньев|"}},
      {"e:999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("none"));
    auto& screen = open(mixedProfile(demoProfile()), c.stored);
    EXPECT_EQ(marked(screen), c.marked);
    // A notification re-reads the stored choice.
    prefs->setString("selection", "e:101");
    state.notify();
    EXPECT_EQ(marked(screen), std::vector<std::string>{"VLESS Reality|Reality"});
    window.reset();
    app.reset();
    settleTasks();
  }
}

TEST_F(ServersScreenTest, ListsServersAndCascadesOfEachKindOfProfile) {
  auto& screen = open(mixedProfile(demoProfile()), std::nullopt);
  EXPECT_FALSE(screen.waiting());
  EXPECT_EQ(screen.titleBar().title().get_text(), "СЕРВЕРЫ");
  EXPECT_FALSE(screen.emptyText().get_visible());
  EXPECT_TRUE(screen.cascadesLabel().get_visible());
  std::vector<std::string> rows;
  for (auto* row : screen.rows()) {
    rows.push_back(row->title() + "|" + row->subtitle());
    EXPECT_FALSE(row->get_accessible()->get_name().empty());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"VLESS Reality|Reality", "WireGuard|WireGuard",
                                            "Через Амстердам|VLESS Reality → WireGuard",
                                            "Без звеньев|"}));
  // The server without endpoints has its card; without a country code it shows the globe.
  ASSERT_EQ(screen.cardsBuilt(), 2u);
  EXPECT_TRUE(screen.cardFlag(0).showsFlag());
  EXPECT_FALSE(screen.cardFlag(1).showsFlag());
  window.reset();
  app.reset();
  settleTasks();

  Json serversOnly = mixedProfile(demoProfile());
  serversOnly["chains"] = Json::array();
  auto& noCascades = open(serversOnly, std::nullopt);
  EXPECT_FALSE(noCascades.cascadesLabel().get_visible());
  EXPECT_FALSE(noCascades.emptyText().get_visible());
  window.reset();
  app.reset();
  settleTasks();

  Json empty = mixedProfile(demoProfile());
  empty["servers"] = Json::array();
  empty["chains"] = Json::array();
  auto& nothing = open(empty, std::nullopt);
  EXPECT_TRUE(nothing.emptyText().get_visible());
  EXPECT_FALSE(nothing.cascadesLabel().get_visible());
  EXPECT_TRUE(nothing.rows().empty());
}

// The demo account has three servers whose first rows are all "VLESS Reality, Reality".
TEST_F(ServersScreenTest, RowsAreRadioButtonsNamedByServerAndEndpoint) {
  auto& screen = open(demoProfile(), "e:201");
  screen.buildAll();
  test::settle();
  bool found = false;
  for (auto* row : screen.rows()) {
    expectRadio(*row, row->selected());
    if (row->selected()) {
      found = true;
      EXPECT_EQ(row->get_accessible()->get_name(), "Германия — Франкфурт, VLESS Reality, Reality");
    }
  }
  EXPECT_TRUE(found);
  expectDistinctNames(screen);
  // The mark follows the stored choice.
  runTask(state.select(Selection::endpoint(202)));
  test::settle();
  for (auto* row : screen.rows()) expectRadio(*row, row->selected());
}

TEST_F(ServersScreenTest, WaitsForAProfileUnderASpinner) {
  signIn();
  state.profile.reset();
  showApp();
  click(first<HomeScreen>().serverTile());
  auto& screen = dynamic_cast<ServersScreen&>(app->topScreen());
  EXPECT_TRUE(screen.waiting());
  EXPECT_TRUE(screen.rows().empty());
  waitForSlide();
  // Only the spinner: the plan is not known to be empty yet.
  EXPECT_FALSE(screen.emptyText().get_mapped());
  EXPECT_FALSE(screen.cascadesLabel().get_mapped());
  runTask(state.refresh());
  test::settle();
  EXPECT_FALSE(screen.waiting());
  EXPECT_FALSE(screen.rows().empty());
}

TEST_F(ServersScreenTest, APickStoresTheChoiceAndClosesAtOnce) {
  auto& screen = open(mixedProfile(demoProfile()), "e:101");
  click(*screen.rows()[3]);
  EXPECT_EQ(app->pushedCount(), 0u);  // closed before the choice is stored
  EXPECT_EQ(prefs->getString("selection"), "c:7");
  // The selection is started without waiting: its notification comes once it is stored.
  waitFor([&] { return first<HomeScreen>().serverTile().title() == "⛓ Без звеньев"; },
          "the home screen shows the new choice");
  settleTasks();

  // The marked row picked again while connected: selected again, so the tunnel is rebuilt.
  prefs->setString("selection", "e:101");
  runTask(state.connect());
  settleTasks();
  ASSERT_EQ(state.status.state, VpnState::connected);
  const int connects = engine.connects;
  click(first<HomeScreen>().serverTile());
  auto& again = dynamic_cast<ServersScreen&>(app->topScreen());
  waitForSlide();
  click(*again.rows()[0]);
  EXPECT_EQ(app->pushedCount(), 0u);
  waitFor([&] { return engine.connects == connects + 1; }, "the tunnel is connected again");
  waitFor([&] { return state.status.state == VpnState::connected; }, "connected");
  // The selection's last steps after the engine's connect, before the state goes.
  test::runLoopFor(300ms);
  settleTasks();
}

TEST_F(ServersScreenTest, ALargeProfileIsBuiltAsItIsScrolled) {
  Json large = demoProfile();
  Json servers = Json::array();
  for (int s = 0; s < 200; ++s) {
    Json endpoints = Json::array();
    for (int e = 0; e < 10; ++e) endpoints.push_back(endpoint(s * 10 + e + 1, "vless_ws", "WS"));
    servers.push_back({{"id", s + 1},
                       {"name", "Сервер " + std::to_string(s)},
                       {"country_code", "DE"},
                       {"endpoints", endpoints}});
  }
  large["servers"] = servers;
  auto& screen = open(large, "e:2000");
  EXPECT_LT(screen.cardsBuilt(), 20u);
  EXPECT_FALSE(screen.cascadesLabel().get_visible());
  screen.buildAll();
  EXPECT_EQ(screen.cardsBuilt(), 200u);
  EXPECT_TRUE(screen.cascadesLabel().get_visible());
  EXPECT_EQ(marked(screen), std::vector<std::string>{"VLESS WS|WS"});
  EXPECT_TRUE(screen.rows()[1999]->selected());
}

TEST_F(ServersScreenTest, Screenshots) {
  open(demoProfile(), "e:202");
  saveThemedScreenshots("servers");
}

}  // namespace
