#include "desktop.h"

#include <poll.h>

#include <X11/Xlib.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/dev_service.h"
#include "support/files.h"

namespace zolvo::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEndpoints = 10000;

std::string dataDir(const test::TempDir& home) {
  const std::string dir = home.file("data/zolvovpn.app");
  g_mkdir_with_parents(dir.c_str(), 0700);
  return dir;
}

// Every run's service is a closed loopback port, so no run looks up an outside name.
Json unreachableService() {
  return {{"api_url", "http://127.0.0.1:1"}};
}

}  // namespace

double rollupMiB(GPid pid, std::initializer_list<const char*> fields) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string name;
  double total = 0;
  for (double kb = 0; rollup >> name;) {
    for (const char* field : fields) {
      if (name == std::string(field) + ":" && rollup >> kb) total += kb;
    }
  }
  return total / 1024;
}

double settledRss(GPid pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  double last = -1;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = rollupMiB(pid, {"Rss"});
    if (now == last) break;
    last = now;
  }
  return last;
}

Desktop::Desktop() : _display(":"), _bus(test::sessionBusConfig()) {
  // Appended: GCC 12 warns falsely (-Wrestrict) about ":" + std::string here. Xvfb reports each
  // display it finds taken on the way to a free one; that is no news.
  _display += test::startDaemon(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
      _xvfb, true);
  _x = XOpenDisplay(_display.c_str());
  if (!_x) throw std::runtime_error("cannot open " + _display);
  XSelectInput(_x, DefaultRootWindow(_x), SubstructureNotifyMask);
}

Desktop::~Desktop() {
  XCloseDisplay(_x);
  test::stopDaemon(_xvfb);
}

GPid Desktop::start(const std::vector<std::string>& argv, const std::string& home) {
  gchar** env = g_get_environ();
  const std::pair<const char*, std::string> settings[] = {
      {"DISPLAY", _display},
      {"DBUS_SESSION_BUS_ADDRESS", _bus.address()},
      {"XDG_DATA_HOME", home + "/data"},
      {"XDG_CONFIG_HOME", home + "/config"},
      {"XDG_CACHE_HOME", home + "/cache"},
      {"NO_AT_BRIDGE", "1"}};
  for (const auto& [name, value] : settings) env = g_environ_setenv(env, name, value.c_str(), TRUE);
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  const bool started = g_spawn_async(
      nullptr, words.data(), env,
      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
      test::endWithTheTest, nullptr, &pid, &error);
  g_strfreev(env);
  if (!started) throw std::runtime_error(argv[0] + ": " + error->message);
  return pid;
}

Desktop::Launched Desktop::launch(const std::string& program, const std::string& home) {
  while (XPending(_x)) {
    XEvent skipped;
    XNextEvent(_x, &skipped);
  }
  Launched launched;
  const auto start = Clock::now();
  launched.pid = this->start({program}, home);
  _waitForMap(launched, start);
  return launched;
}

void Desktop::_waitForMap(Launched& launched, Clock::time_point start) {
  const int fd = ConnectionNumber(_x);
  for (;;) {
    while (XPending(_x)) {
      XEvent event;
      XNextEvent(_x, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) {
        launched.mapSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        launched.window = event.xmap.window;
        return;
      }
    }
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 20000) <= 0) throw std::runtime_error("no window was mapped");
  }
}

Json demoProfile() {
  std::ifstream demo(test::DevService::demoDataPath());
  return Json::parse(demo)["accounts"][0]["profile"];
}

Json largeProfile() {
  Json profile = demoProfile();
  const Json templates = profile["servers"];
  Json servers = Json::array();
  int endpointId = 100000;
  for (int s = 0; endpointId < 100000 + kEndpoints; ++s) {
    Json server = templates[s % templates.size()];
    server["id"] = 10000 + s;
    server["name"] = server["name"].get<std::string>() + " " + std::to_string(s);
    Json endpoints = Json::array();
    for (int e = 0; e < 10 && endpointId < 100000 + kEndpoints; ++e) {
      Json endpoint = server["endpoints"][e % server["endpoints"].size()];
      endpoint["id"] = endpointId++;
      endpoints.push_back(endpoint);
    }
    server["endpoints"] = endpoints;
    servers.push_back(server);
  }
  profile["servers"] = servers;
  return profile;
}

void signedOut(const test::TempDir& home) {
  test::writeFile(dataDir(home) + "/prefs.json", unreachableService().dump(), 0600);
}

// The cache lives in its own file; ZOLVO_BENCH_CACHE_IN_PREFS=1 keeps it among the
// preferences, as older builds did, to measure them.
void signedIn(const test::TempDir& home, const Json& profile, Json prefs) {
  const std::string dir = dataDir(home);
  prefs.update(unreachableService());
  prefs["token"] = "bench-token";
  if (g_getenv("ZOLVO_BENCH_CACHE_IN_PREFS")) {
    prefs["profile_cache"] = profile.dump();
  } else {
    test::writeFile(dir + "/profile.json", profile.dump(), 0600);
  }
  test::writeFile(dir + "/prefs.json", prefs.dump(), 0600);
}

}  // namespace zolvo::bench
