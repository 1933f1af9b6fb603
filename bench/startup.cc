// Start-up and memory of the bundle's launcher under a private Xvfb and session bus, next to a
// bare GTK 3 window that this benchmark builds and runs the same way: the time from starting
// the program to its window being mapped, private memory (smaps_rollup) at the login screen,
// and the start and resident memory with a cached 10 000-endpoint profile against the demo one.
// ZOLVO_BENCH_BUNDLE names another bundle to measure; ZOLVO_BENCH_BEFORE one more, an older
// build say, whose login-screen rows follow from the same rounds.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_dir.h"
#include "table.h"

using namespace zolvo;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kRounds = 5;
constexpr int kEndpoints = 10000;

// Starts a daemon that prints one line when ready; that line.
std::string startDaemon(std::vector<std::string> argv, GPid& pid) {
  std::vector<char*> words;
  for (auto& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  int out = -1;
  GError* error = nullptr;
  // Xvfb reports each display it finds taken on the way to a free one; that is no news.
  if (!g_spawn_async_with_pipes(nullptr, words.data(), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &pid, nullptr, &out, nullptr, &error)) {
    throw std::runtime_error(argv[0] + ": " + error->message);
  }
  std::string line;
  char c = 0;
  while (read(out, &c, 1) == 1 && c != '\n') line += c;
  close(out);
  if (line.empty()) throw std::runtime_error(argv[0] + " did not start");
  return line;
}

void stop(GPid pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Kilobytes of the named fields of /proc/PID/smaps_rollup, summed.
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

// Where a process's private dirty pages are, from /proc/PID/smaps, and what it maps and runs.
struct Breakdown {
  double heapMiB = 0;       // [heap]
  double anonymousMiB = 0;  // mappings without a name: thread stacks and malloc arenas
  double wrappersMiB = 0;   // the C++ wrappers (gtkmm, giomm, glibmm, …): relocated vtables
  int libraries = 0;        // shared objects mapped
  int threads = 0;
};

Breakdown breakdown(GPid pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream smaps(proc + "/smaps");
  Breakdown result;
  std::set<std::string> libraries;
  double* area = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first, perms, offset, device, inode, path;
    words >> first;
    if (first == "Private_Dirty:") {
      double kb = 0;
      words >> kb;
      if (area != nullptr) *area += kb / 1024;
    } else if (first.find('-') != std::string::npos && !first.ends_with(':')) {
      words >> perms >> offset >> device >> inode >> path;
      const std::string file = path.substr(path.rfind('/') + 1);
      area = nullptr;
      if (path == "[heap]") area = &result.heapMiB;
      if (path.empty()) area = &result.anonymousMiB;
      if (file.find(".so") != std::string::npos) {
        libraries.insert(path);
        if (file.find("mm-") != std::string::npos) area = &result.wrappersMiB;
      }
    }
  }
  result.libraries = static_cast<int>(libraries.size());
  GDir* tasks = g_dir_open((proc + "/task").c_str(), 0, nullptr);
  if (tasks != nullptr) {
    while (g_dir_read_name(tasks) != nullptr) ++result.threads;
    g_dir_close(tasks);
  }
  return result;
}

struct Run {
  double mapSeconds;
  double privateMiB;
  double dirtyMiB;
  double rssMiB;
  Breakdown parts;
};

class Desktop {
 public:
  Desktop(const std::string& busConfig) {
    _display = ":" + startDaemon({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24",
                                  "-nolisten", "tcp", "-noreset"},
                                 _xvfb);
    _bus = startDaemon(
        {"dbus-daemon", "--config-file=" + busConfig, "--nofork", "--print-address=1"}, _busPid);
    _x = XOpenDisplay(_display.c_str());
    if (!_x) throw std::runtime_error("cannot open " + _display);
    XSelectInput(_x, DefaultRootWindow(_x), SubstructureNotifyMask);
  }
  ~Desktop() {
    XCloseDisplay(_x);
    stop(_busPid);
    stop(_xvfb);
  }

  // Starts `program` with the user's directories below `home`, waits for its window to be
  // mapped, lets it settle and reads its memory.
  Run run(const std::string& program, const std::string& home) {
    gchar** env = g_get_environ();
    const std::pair<const char*, std::string> settings[] = {{"DISPLAY", _display},
                                                            {"DBUS_SESSION_BUS_ADDRESS", _bus},
                                                            {"XDG_DATA_HOME", home + "/data"},
                                                            {"XDG_CONFIG_HOME", home + "/config"},
                                                            {"XDG_CACHE_HOME", home + "/cache"},
                                                            {"NO_AT_BRIDGE", "1"}};
    for (const auto& [name, value] : settings)
      env = g_environ_setenv(env, name, value.c_str(), TRUE);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    while (XPending(_x)) {
      XEvent skipped;
      XNextEvent(_x, &skipped);
    }
    GPid pid = 0;
    GError* error = nullptr;
    const auto start = Clock::now();
    if (!g_spawn_async(nullptr, argv, env,
                       GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                       nullptr, &pid, &error)) {
      throw std::runtime_error(program + ": " + error->message);
    }
    g_strfreev(env);
    Run result{};
    result.mapSeconds = waitForMap(start);
    result.rssMiB = settledRss(pid);
    result.privateMiB = rollupMiB(pid, {"Private_Clean", "Private_Dirty"});
    result.dirtyMiB = rollupMiB(pid, {"Private_Dirty"});
    result.parts = breakdown(pid);
    stop(pid);
    return result;
  }

 private:
  double waitForMap(Clock::time_point start) {
    const int fd = ConnectionNumber(_x);
    for (;;) {
      while (XPending(_x)) {
        XEvent event;
        XNextEvent(_x, &event);
        if (event.type == MapNotify && !event.xmap.override_redirect) {
          return std::chrono::duration<double>(Clock::now() - start).count();
        }
      }
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 20000) <= 0) throw std::runtime_error("no window was mapped");
    }
  }

  // Resident memory once it has stayed put for half a second (at least 1.5 s after the map).
  static double settledRss(GPid pid) {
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

  std::string _display;
  std::string _bus;
  GPid _xvfb = 0;
  GPid _busPid = 0;
  Display* _x = nullptr;
};

// The demo account's profile, and one with kEndpoints endpoints made from its servers.
Json demoProfile() {
  std::ifstream demo(ZOLVO_SOURCE_DIR "/tools/dev-service/demo.json");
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

std::string dataDir(const test::TempDir& home) {
  const std::string dir = home.file("data/zolvovpn.app");
  g_mkdir_with_parents(dir.c_str(), 0700);
  return dir;
}

// Every run's service is a closed loopback port, so no run looks up an outside name.
Json unreachableService() {
  return {{"api_url", "http://127.0.0.1:1"}};
}

// A store without a session: the login screen.
void signedOut(const test::TempDir& home) {
  test::writeFile(dataDir(home) + "/prefs.json", unreachableService().dump(), 0600);
}

// A signed-in store with `profile` cached. The cache lives in its own file;
// ZOLVO_BENCH_CACHE_IN_PREFS=1 keeps it among the preferences, as older builds did, to measure
// them.
void signedIn(const test::TempDir& home, const Json& profile) {
  const std::string dir = dataDir(home);
  Json prefs = unreachableService();
  prefs["token"] = "bench-token";
  if (g_getenv("ZOLVO_BENCH_CACHE_IN_PREFS")) {
    prefs["profile_cache"] = profile.dump();
  } else {
    test::writeFile(dir + "/profile.json", profile.dump(), 0600);
  }
  test::writeFile(dir + "/prefs.json", prefs.dump(), 0600);
}

template <class F>
double median(const std::vector<Run>& runs, F field) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(field(run));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds(const Run& run) {
  return run.mapSeconds;
}
double privateMiB(const Run& run) {
  return run.privateMiB;
}
double dirtyMiB(const Run& run) {
  return run.dirtyMiB;
}
double rssMiB(const Run& run) {
  return run.rssMiB;
}

std::string ms(double s) {
  return bench::format("%.0f ms", s * 1000);
}
std::string mib(double m) {
  return bench::format("%.1f MiB", m);
}

using Runs = std::map<std::string, std::vector<Run>>;

// The login screen's rows for runs[name] against the bare window's, `label` after each figure.
void loginRows(Runs& runs, const std::string& name, const std::string& label) {
  const double bare = median(runs["bare"], seconds), login = median(runs[name], seconds);
  auto parts = [&](const std::string& of, auto Breakdown::*field) {
    return median(runs[of], [&](const Run& run) { return double(run.parts.*field); });
  };
  const int libraries = int(parts(name, &Breakdown::libraries));
  const int bareLibraries = int(parts("bare", &Breakdown::libraries));
  bench::row("start → window mapped (login screen)" + label, ms(login),
             "bare GTK 3 window: " + ms(bare), login / bare, 1.5, false,
             std::to_string(libraries) + " libraries mapped against " +
                 std::to_string(bareLibraries) +
                 ": loading gtkmm's wrappers alone (67 000 symbol relocations) takes about as "
                 "long as the bare window's start-to-main, and a GtkApplication registers on the "
                 "session bus and reads the settings before its first window");
  const double moreHeap = parts(name, &Breakdown::heapMiB) - parts("bare", &Breakdown::heapMiB);
  const double moreAnonymous =
      parts(name, &Breakdown::anonymousMiB) - parts("bare", &Breakdown::anonymousMiB);
  const double wrappers = parts(name, &Breakdown::wrappersMiB);
  const int threads = int(parts(name, &Breakdown::threads));
  const int bareThreads = int(parts("bare", &Breakdown::threads));
  const std::string dirtyWhy =
      "of the dirty pages beyond the bare window's, " + mib(moreHeap) + " are heap (the widget " +
      "tree, its CSS, the services started after the first frame), " + mib(moreAnonymous) +
      " anonymous (" + std::to_string(threads) + " threads against " + std::to_string(bareThreads) +
      ": GDBus, GIO's pool, dconf, each with a malloc arena) and " + mib(wrappers) +
      " the C++ wrappers' relocated vtables";
  const double barePrivate = median(runs["bare"], privateMiB);
  const double loginPrivate = median(runs[name], privateMiB);
  bench::row("private memory at the login screen" + label, mib(loginPrivate),
             "bare GTK 3 window: " + mib(barePrivate), loginPrivate / barePrivate, 1.5, false,
             "clean pages count too while no other process maps the same libraries; " + dirtyWhy);
  // Clean pages of a library count as private only while no other process maps it, which on a
  // shared machine comes and goes; dirty pages are the client's alone.
  const double bareDirty = median(runs["bare"], dirtyMiB);
  const double loginDirty = median(runs[name], dirtyMiB);
  bench::row("private dirty memory at the login screen" + label, mib(loginDirty),
             "bare GTK 3 window: " + mib(bareDirty), loginDirty / bareDirty, 1.5, false, dirtyWhy);
}

}  // namespace

int main() {
  const char* bundle = g_getenv("ZOLVO_BENCH_BUNDLE");
  const std::string launcher = std::string(bundle ? bundle : ZOLVO_BUNDLE_DIR) + "/launcher";
  // Another bundle, an older build say, measured in the same rounds for a before/after table.
  const char* before = g_getenv("ZOLVO_BENCH_BEFORE");
  // A file just written (the bundle after a build) keeps dirty pages in the page cache until
  // written back, and those count as the private dirty memory of the one process that maps them.
  sync();
  Desktop desktop(ZOLVO_SOURCE_DIR "/tests/dbus/session.conf");

  const Json demo = demoProfile();
  const Json large = largeProfile();
  const double largeTextMiB = static_cast<double>(large.dump().size()) / (1024 * 1024);

  Runs runs;
  std::printf("start-up: %s and the bare window, %d rounds each, interleaved\n", launcher.c_str(),
              kRounds);
  for (int i = 0; i < kRounds; ++i) {
    test::TempDir bareHome, loginHome, demoHome, largeHome;
    signedOut(loginHome);
    signedIn(demoHome, demo);
    signedIn(largeHome, large);
    runs["bare"].push_back(desktop.run(ZOLVO_BARE_WINDOW, bareHome.path()));
    runs["login"].push_back(desktop.run(launcher, loginHome.path()));
    runs["demo"].push_back(desktop.run(launcher, demoHome.path()));
    runs["large"].push_back(desktop.run(launcher, largeHome.path()));
    if (before) {
      test::TempDir beforeHome;
      signedOut(beforeHome);
      runs["before"].push_back(desktop.run(std::string(before) + "/launcher", beforeHome.path()));
    }
    for (const auto& [name, list] : runs) {
      const Run& last = list.back();
      std::printf(
          "  round %d %-5s: mapped after %s, private %s (dirty %s: heap %s, anonymous %s, C++ "
          "wrappers %s), RSS %s, %d libraries, %d threads\n",
          i + 1, name.c_str(), ms(last.mapSeconds).c_str(), mib(last.privateMiB).c_str(),
          mib(last.dirtyMiB).c_str(), mib(last.parts.heapMiB).c_str(),
          mib(last.parts.anonymousMiB).c_str(), mib(last.parts.wrappersMiB).c_str(),
          mib(last.rssMiB).c_str(), last.parts.libraries, last.parts.threads);
    }
  }

  loginRows(runs, "login", "");
  const double demoStart = median(runs["demo"], seconds);
  const double largeStart = median(runs["large"], seconds);
  bench::row("start → window mapped, cached 10 000-endpoint profile", ms(largeStart),
             "demo profile: " + ms(demoStart), largeStart / demoStart, 1.3, false);
  const double growth = median(runs["large"], rssMiB) - median(runs["demo"], rssMiB);
  bench::row("RSS growth at home, 10 000-endpoint profile over the demo one", mib(growth),
             "profile text: " + mib(largeTextMiB), growth / largeTextMiB, 2.0, false);
  if (before) loginRows(runs, "before", std::string(" — before: ") + before);
  return 0;
}
