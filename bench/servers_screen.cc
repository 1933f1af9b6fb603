// Opening the servers screen: the demo profile next to one of 1 000 servers with 10 endpoints
// each. Prints, for each, the time from constructing the screen to its first drawn frame, a
// notification's re-read while it is open, and building every card (a scroll to the end).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "screens/servers_screen.h"
#include "services/app_state.h"
#include "support/dev_service.h"
#include "support/fake_engine.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"
#include "table.h"

using namespace zolvo;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

struct StayingNavigator final : Navigator {
  void push(std::unique_ptr<Screen>) override {}
  void pop() override {}
  bool showing(const Screen&) const override { return true; }
};

Json demoProfile() {
  std::ifstream file(test::DevService::demoDataPath());
  return Json::parse(file)["accounts"][0]["profile"];
}

Json largeProfile(int servers, int endpoints) {
  Json profile = demoProfile();
  Json model = profile["servers"][0]["endpoints"][0];
  Json list = Json::array();
  for (int s = 0; s < servers; ++s) {
    Json server = {{"id", s + 1},
                   {"name", "Сервер " + std::to_string(s + 1)},
                   {"country_code", s % 2 ? "DE" : "NL"},
                   {"endpoints", Json::array()}};
    for (int e = 0; e < endpoints; ++e) {
      Json endpoint = model;
      endpoint["id"] = s * endpoints + e + 1;
      endpoint["name"] = "Точка " + std::to_string(e + 1);
      server["endpoints"].push_back(endpoint);
    }
    list.push_back(server);
  }
  profile["servers"] = list;
  return profile;
}

double millisecondsOf(const std::function<void()>& step) {
  auto start = Clock::now();
  step();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The time to the first frame, in milliseconds.
double measure(const char* name, const Json& profile) {
  test::TempDir dir;
  auto prefs = test::runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly));
  test::FakeEngine engine;
  AppState state(*prefs, engine);
  state.profile = std::make_shared<const Profile>(Profile::fromJson(profile));
  prefs->setString(
      "selection",
      "e:" + std::to_string(profile["servers"].back()["endpoints"].back()["id"].get<int>()));
  StayingNavigator navigator;
  std::unique_ptr<ServersScreen> screen;
  std::unique_ptr<test::KitWindow> window;
  double open = millisecondsOf([&] {
    screen = std::make_unique<ServersScreen>(state, navigator);
    window = std::make_unique<test::KitWindow>(*screen, 480, 900);
    test::settle();
  });
  double notify = millisecondsOf([&] {
    screen->update();
    test::settle();
  });
  std::size_t built = screen->cardsBuilt();
  double all = millisecondsOf([&] {
    screen->buildAll();
    test::settle();
  });
  double notifyAll = millisecondsOf([&] {
    screen->update();
    test::settle();
  });
  std::printf(
      "servers screen, %s: %zu servers; open to first frame %.1f ms (%zu cards built), "
      "re-read %.1f ms; every card built %.1f ms, re-read then %.1f ms\n",
      name, screen->cardsInProfile(), open, built, notify, all, notifyAll);
  window.reset();
  screen.reset();
  return open;
}

}  // namespace

int main() {
  test::UiSession session;
  session.SetUp();
  const double demo = measure("demo profile", demoProfile());
  const double large = measure("1 000 × 10", largeProfile(1000, 10));
  // A large profile must open about as fast as the small one: the list is built as scrolled.
  bench::row("servers screen to first frame, 1 000 servers × 10 endpoints",
             bench::format("%.1f ms", large), bench::format("%.1f ms (demo profile)", demo),
             large / demo, 3.0, false);
  session.TearDown();
  return 0;
}
