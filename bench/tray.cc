// The tray at scale: the bundle's launcher under a private Xvfb and session bus, with a tray
// host present (the suite's StatusNotifierWatcher in this process, reading the menu over
// dbusmenu as a panel does) and without one, for the demo profile and one of 10 000 endpoints
// (1 000 servers of 10). Figures:
// - the client's memory with the host minus without (private dirty pages and RSS, from /proc),
//   once the host has taken in the menu;
// - the host's CPU to take in the menu (GetLayout of the whole tree) and to open "Сервер"
//   (AboutToShow, then GetLayout of that part), and to follow one selection change (a click on
//   an unticked endpoint; then GetLayout of every part a LayoutUpdated names, until the client
//   is quiet), with the client's CPU for that change;
// - the same taking in and following by XFCE's panel when it is installed: a real host, which
//   builds a widget for every item (its processes' CPU);
// - the growth with 15 000, 30 000 and 120 000 one-endpoint servers: the tray's time on the
//   client's main loop (main-thread CPU with the host, beyond the same start without one) and
//   the longest stall of that loop, seen by a helper process that keeps sending the window
//   _NET_WM_PING (answered on the main loop) and records each round trip.
// Client CPU is from /proc/PID/task/*/schedstat, less the quiet rate measured before each step
// (the helper's pings). ZOLVO_BENCH_BEFORE (before.h) adds an older bundle in the same rounds.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "before.h"
#include "desktop.h"
#include "support/private_bus.h"
#include "support/run_task.h"
#include "support/status_notifier_watcher.h"
#include "support/temp_dir.h"
#include "support/xfce_panel.h"
#include "table.h"

// Xlib last: its macros break other headers.
#include <X11/Xlib.h>

using namespace zolvo;
using namespace std::chrono_literals;
using bench::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;
// The one-endpoint server counts whose growth is measured, one round each.
constexpr int kScales[] = {15000, 30000, 120000};
// A change is not asked of a build whose start alone kept its loop busy this long: it would
// rebuild as much again.
constexpr double kChangeCapMs = 20000;
// Between the helper's calls; a stall shows less this much at worst.
constexpr auto kPingPause = 2ms;
// The client is quiet once this many samples 100 ms apart each grew by less than kQuietMs.
constexpr int kQuietSamples = 5;
constexpr double kQuietMs = 3;
constexpr auto kSettleLimit = 300s;

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double cpuMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long long monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// --ping DISPLAY WINDOW FILE: sends the window's program _NET_WM_PING again and again, as a
// window manager asks whether a program still responds, and appends "SENT ANSWERED" (ns of
// the monotonic clock) to FILE for every answer. GTK answers on its main loop, at the priority
// of every other event, from the event's filter: nearly free. Ends with the window.
int ping(const char* display, const char* window, const char* file) {
  Display* x = XOpenDisplay(display);
  FILE* out = std::fopen(file, "a");
  if (x == nullptr || out == nullptr) return 1;
  // The window's end is this helper's.
  XSetErrorHandler([](Display*, XErrorEvent*) -> int { std::exit(0); });
  XSetIOErrorHandler([](Display*) -> int { std::exit(0); });
  const Window target = std::strtoul(window, nullptr, 10);
  const Window root = DefaultRootWindow(x);
  // The answer goes to the root window, to those who watch its children.
  XSelectInput(x, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  const Atom pingAtom = XInternAtom(x, "_NET_WM_PING", False);
  for (long serial = 1;; ++serial) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(pingAtom);
    event.xclient.data.l[1] = serial;  // stands for the timestamp, which GTK hands back
    event.xclient.data.l[2] = static_cast<long>(target);
    const long long sent = monotonicNs();
    XSendEvent(x, target, False, NoEventMask, &event);
    XFlush(x);
    for (;;) {
      XEvent answer;
      XNextEvent(x, &answer);
      if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
          answer.xclient.data.l[1] == serial)
        break;
    }
    std::fprintf(out, "%lld %lld\n", sent, monotonicNs());
    std::fflush(out);
    g_usleep(std::chrono::microseconds(kPingPause).count());
  }
}

// The helper process of --ping for one window, and what it recorded.
class StallProbe {
 public:
  StallProbe(const std::string& display, unsigned long window) : _file(_dir.file("pings")) {
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::string id = std::to_string(window);
    char* argv[] = {const_cast<char*>(self.c_str()),    const_cast<char*>("--ping"),
                    const_cast<char*>(display.c_str()), const_cast<char*>(id.c_str()),
                    const_cast<char*>(_file.c_str()),   nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, test::endWithTheTest,
                       nullptr, &_pid, &error)) {
      throw std::runtime_error(std::string("ping helper: ") + error->message);
    }
  }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;
  ~StallProbe() { test::stopDaemon(_pid); }

  // The longest time within [from, to] that one ping waited for its answer, in ms.
  double longest(Clock::time_point from, Clock::time_point to) const {
    const auto fromNs = static_cast<double>(from.time_since_epoch().count());
    const auto toNs = static_cast<double>(to.time_since_epoch().count());
    std::ifstream pings(_file);
    double longest = 0;
    for (double sent = 0, answered = 0; pings >> sent >> answered;) {
      const double start = std::max(sent, fromNs), end = std::min(answered, toNs);
      if (end > start) longest = std::max(longest, (end - start) / 1e6);
    }
    return longest;
  }

 private:
  test::TempDir _dir;
  std::string _file;
  GPid _pid = 0;
};

// CPU time so far, in ms: of all threads, and of the main thread alone.
struct Sample {
  Clock::time_point at;
  double process = 0;
  double main = 0;
};

double schedstatMs(const std::string& file) {
  std::ifstream stat(file);
  double ns = 0;
  stat >> ns;
  return ns / 1e6;
}

// What reading /proc cost this process: no part of the host's figures.
double gSamplingMs = 0;

// The CPU this process spent as the host.
double hostCpuMs() {
  return cpuMs(CLOCK_PROCESS_CPUTIME_ID) - gSamplingMs;
}

// The processes that `pid` started and that still run.
std::vector<GPid> childrenOf(GPid pid) {
  std::vector<GPid> children;
  const std::string proc = "/proc/" + std::to_string(pid) + "/task";
  GDir* tasks = g_dir_open(proc.c_str(), 0, nullptr);
  if (tasks == nullptr) return children;
  while (const char* task = g_dir_read_name(tasks)) {
    std::ifstream list(proc + "/" + task + "/children");
    for (GPid child = 0; list >> child;) children.push_back(child);
  }
  g_dir_close(tasks);
  return children;
}

// The CPU time of a process, or of it and every process it started (`family`), from /proc.
class CpuMeter {
 public:
  explicit CpuMeter(GPid pid, bool family = false) : _pid(pid), _family(family) {}

  Sample sample() {
    const double own = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    Sample result{.at = Clock::now(), .process = 0, .main = 0};
    std::vector<GPid> pids{_pid};
    for (std::size_t i = 0; i < pids.size(); ++i) {
      const std::string proc = "/proc/" + std::to_string(pids[i]);
      if (i == 0) result.main = schedstatMs(proc + "/schedstat");
      GDir* tasks = g_dir_open((proc + "/task").c_str(), 0, nullptr);
      if (tasks == nullptr) continue;
      while (const char* task = g_dir_read_name(tasks))
        result.process += schedstatMs(proc + "/task/" + task + "/schedstat");
      g_dir_close(tasks);
      if (_family) {
        for (GPid child : childrenOf(pids[i])) pids.push_back(child);
      }
    }
    gSamplingMs += cpuMs(CLOCK_THREAD_CPUTIME_ID) - own;
    return result;
  }

  // Runs the loop (serving the host) until the process has been quiet for a while; its sample
  // then. Keeps the quiet rates of its CPU for the next step.
  Sample settle() {
    std::vector<Sample> samples{sample()};
    const auto deadline = Clock::now() + kSettleLimit;
    for (;;) {
      test::runLoopFor(100ms);
      samples.push_back(sample());
      const std::size_t n = samples.size();
      bool quiet = n > kQuietSamples;
      for (std::size_t i = n - std::min<std::size_t>(n - 1, kQuietSamples); quiet && i < n; ++i)
        quiet = samples[i].process - samples[i - 1].process < kQuietMs;
      if (quiet || Clock::now() > deadline) {
        const Sample& first = samples[n - 1 - std::min<std::size_t>(n - 1, kQuietSamples)];
        const double span = msSince(first.at, samples.back().at);
        _processRate = (samples.back().process - first.process) / span;
        _mainRate = (samples.back().main - first.main) / span;
        return samples.back();
      }
    }
  }

  // CPU between two samples, less the quiet rate measured before: a step that costs next to
  // nothing may come out a little below 0, which counts as 0.
  double processMs(const Sample& from, const Sample& to, double rate) const {
    return std::max(0.0, to.process - from.process - rate * msSince(from.at, to.at));
  }
  double mainMs(const Sample& from, const Sample& to, double rate) const {
    return std::max(0.0, to.main - from.main - rate * msSince(from.at, to.at));
  }
  double processRate() const { return _processRate; }
  double mainRate() const { return _mainRate; }

 private:
  GPid _pid;
  bool _family;
  double _processRate = 0, _mainRate = 0;
};

// What one step cost.
struct Step {
  double hostMs = 0;
  double clientMs = 0;
  double mainMs = 0;
  double stallMs = 0;
};

// A started client, ended with SIGTERM when the object goes.
class Client {
 public:
  Client(bench::Desktop& desktop, const std::string& launcher, const test::TempDir& home,
         test::StatusNotifierWatcher* host)
      : _host(host), _started(Clock::now()) {
    const auto launched = desktop.launch(launcher, home.path());
    _pid = launched.pid;
    _cpu.emplace(_pid);
    _probe.emplace(desktop.display(), launched.window);
    if (_host) {
      test::runLoopUntil([&] { return !_host->registrations().empty(); }, kSettleLimit);
      if (_host->registrations().empty()) throw std::runtime_error("the tray never registered");
    }
    const Sample quiet = _cpu->settle();
    _startMain = quiet.main;
    _startStall = _probe->longest(_started, quiet.at);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    test::stopDaemon(_pid);
    _probe.reset();
  }

  // Main-thread CPU from the start until quiet, and the longest stall meanwhile.
  double startMain() const { return _startMain; }
  double startStall() const { return _startStall; }

  double dirtyMiB() const { return bench::rollupMiB(_pid, {"Private_Dirty"}); }
  double rssMiB() const { return bench::rollupMiB(_pid, {"Rss"}); }

  // `action` by the host, and all it sets off in the client until the client is quiet again;
  // with `followLayout`, the host reads every part of the menu that a LayoutUpdated names.
  Step measure(const std::function<void()>& action, bool followLayout) {
    if (_host) _host->takeLayoutUpdates();
    const Sample from = _cpu->sample();
    const double hostFrom = hostCpuMs();
    const double processRate = _cpu->processRate(), mainRate = _cpu->mainRate();
    action();
    Sample to = _cpu->settle();
    while (followLayout && _host) {
      const std::vector<int> updated = _host->takeLayoutUpdates();
      if (updated.empty()) break;
      for (int parent : std::set<int>(updated.begin(), updated.end())) _host->layout(parent);
      to = _cpu->settle();
    }
    return Step{.hostMs = hostCpuMs() - hostFrom,
                .clientMs = _cpu->processMs(from, to, processRate),
                .mainMs = _cpu->mainMs(from, to, mainRate),
                .stallMs = _probe->longest(from.at, to.at)};
  }

 private:
  test::StatusNotifierWatcher* _host;
  Clock::time_point _started;
  GPid _pid = 0;
  std::optional<CpuMeter> _cpu;
  double _startMain = 0, _startStall = 0;
  std::optional<StallProbe> _probe;
};

// The first unticked checkbox at or below `node`, opening submenus on the way as a user
// would; 0 when there is none.
int untickedEndpoint(test::StatusNotifierWatcher& host, const test::MenuNode& node) {
  for (const test::MenuNode& child : node.children) {
    if (child.toggleType == "checkmark" && child.toggleState == 0) return child.id;
  }
  for (const test::MenuNode& child : node.children) {
    if (child.childrenDisplay != "submenu") continue;
    host.aboutToShow(child.id);
    if (const int found = untickedEndpoint(host, host.layout(child.id))) return found;
  }
  return 0;
}

int countItems(const test::MenuNode& node) {
  int count = 0;
  for (const test::MenuNode& child : node.children) count += 1 + countItems(child);
  return count;
}

// Waits until the bus name has an owner (or, with `owned` false, none) for at most 20 s.
bool waitForName(const char* name, bool owned = true) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool now = !owned;
  for (const auto deadline = Clock::now() + 20s; now != owned && Clock::now() < deadline;) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      now = has;
      g_variant_unref(reply);
    }
    if (now != owned) test::runLoopFor(50ms);
  }
  g_object_unref(bus);
  return now == owned;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// XFCE's panel with only its status tray on the desktop, as a real StatusNotifierWatcher and
// host: it builds the menu's widgets as it takes the menu in. Quiet once made.
class XfcePanel {
 public:
  // Why the panel cannot run here, or empty.
  static std::string unavailableReason() {
    return test::xfcePanelInstalled() ? "" : "xfce4-panel is not installed";
  }

  explicit XfcePanel(bench::Desktop& desktop) {
    test::writeXfcePanelConfig(_home.file("config"));
    _xfconfd = desktop.start({test::kXfconfd}, _home.path());
    if (!waitForName("org.xfce.Xfconf")) throw std::runtime_error("xfconfd did not start");
    _panel = desktop.start({"xfce4-panel", "--disable-wm-check"}, _home.path());
    if (!waitForName(kWatcherName))
      throw std::runtime_error("the panel's status tray did not start");
    _cpu.emplace(_panel, true);
    _cpu->settle();
  }
  XfcePanel(const XfcePanel&) = delete;
  XfcePanel& operator=(const XfcePanel&) = delete;
  // The status tray runs in a process of its own that the panel started: it goes too, and the
  // watcher's name with it, before the next run looks for a tray host.
  ~XfcePanel() {
    const std::vector<GPid> plugins = childrenOf(_panel);
    test::stopDaemon(_panel);
    for (GPid plugin : plugins) kill(plugin, SIGTERM);
    waitForName(kWatcherName, false);
    test::stopDaemon(_xfconfd);
  }

  CpuMeter& cpu() { return *_cpu; }

 private:
  test::TempDir _home;
  GPid _xfconfd = 0;
  GPid _panel = 0;
  std::optional<CpuMeter> _cpu;
};

// The panel's CPU to take in the menu (from the client's start until both are quiet, the
// icon's drawing included) and to follow one selection change.
struct PanelRun {
  double takeInMs = 0;
  double changeMs = 0;
  bool changed = false;
};

// One run with a host: the client's start, the host taking in the menu and opening "Сервер",
// the memory then, and one selection change (unless the start alone took kChangeCapMs).
struct HostRun {
  double startMain = 0, startStall = 0;
  Step takeIn, open, change;
  bool changed = false;
  int items = 0;
  double dirtyMiB = 0, rssMiB = 0;
  double trayMain() const { return startMain + takeIn.mainMs + open.mainMs + change.mainMs; }
  double trayStall() const { return std::max({takeIn.stallMs, open.stallMs, change.stallMs}); }
};

struct BareRun {
  double startMain = 0, startStall = 0;
  double dirtyMiB = 0, rssMiB = 0;
};

BareRun bareRun(bench::Desktop& desktop, const std::string& launcher, const Json& profile,
                const Json& prefs) {
  test::TempDir home;
  bench::signedIn(home, profile, prefs);
  if (!waitForName(kWatcherName, false)) throw std::runtime_error("a tray host stayed on the bus");
  Client client(desktop, launcher, home, nullptr);
  return BareRun{client.startMain(), client.startStall(), client.dirtyMiB(), client.rssMiB()};
}

HostRun hostRun(bench::Desktop& desktop, const std::string& launcher, const Json& profile,
                const Json& prefs) {
  test::TempDir home;
  bench::signedIn(home, profile, prefs);
  test::StatusNotifierWatcher host;
  Client client(desktop, launcher, home, &host);
  HostRun run;
  run.startMain = client.startMain();
  run.startStall = client.startStall();
  test::MenuNode menu;
  run.takeIn = client.measure([&] { menu = host.menu(); }, false);
  run.items = countItems(menu);
  test::MenuNode servers;
  run.open = client.measure(
      [&] {
        const int id = menu.child("Сервер").id;
        host.aboutToShow(id);
        host.sendEvent(id, "opened");
        servers = host.layout(id);
      },
      true);
  run.dirtyMiB = client.dirtyMiB();
  run.rssMiB = client.rssMiB();
  if (run.startMain < kChangeCapMs) {
    const int endpoint = untickedEndpoint(host, servers);
    if (endpoint != 0) {
      run.change = client.measure([&] { host.sendEvent(endpoint, "clicked"); }, true);
      run.changed = true;
    }
  }
  return run;
}

PanelRun panelRun(bench::Desktop& desktop, const std::string& launcher, const Json& profile,
                  const Json& prefs) {
  test::TempDir home;
  bench::signedIn(home, profile, prefs);
  XfcePanel panel(desktop);
  test::StatusNotifierWatcher reader(test::StatusNotifierWatcher::Role::beside);
  const Sample before = panel.cpu().sample();
  const double quietRate = panel.cpu().processRate();
  Client client(desktop, launcher, home, &reader);
  PanelRun run;
  run.takeInMs = panel.cpu().processMs(before, panel.cpu().settle(), quietRate);
  if (client.startMain() >= kChangeCapMs) return run;
  const test::MenuNode menu = reader.menu();
  const int endpoint = untickedEndpoint(reader, reader.layout(menu.child("Сервер").id));
  if (endpoint == 0) return run;
  const Sample from = panel.cpu().settle();
  const double rate = panel.cpu().processRate();
  client.measure([&] { reader.sendEvent(endpoint, "clicked"); }, false);
  run.changeMs = panel.cpu().processMs(from, panel.cpu().settle(), rate);
  run.changed = true;
  return run;
}

Json selection(const Json& profile) {
  return {
      {"selection", "e:" + std::to_string(profile["servers"][0]["endpoints"][0]["id"].get<int>())}};
}

// `servers` servers of one endpoint each, made from the demo profile's first endpoint.
Json oneEndpointServers(int servers) {
  Json profile = bench::demoProfile();
  const Json model = profile["servers"][0]["endpoints"][0];
  Json list = Json::array();
  for (int s = 0; s < servers; ++s) {
    Json endpoint = model;
    endpoint["id"] = 1000000 + s;
    list.push_back({{"id", s + 1},
                    {"name", "Сервер " + std::to_string(s + 1)},
                    {"country_code", s % 2 ? "DE" : "NL"},
                    {"endpoints", Json::array({endpoint})}});
  }
  profile["servers"] = list;
  return profile;
}

std::string ms(double value) {
  return bench::format(value < 10 ? "%.1f ms" : "%.0f ms", value);
}
std::string mib(double value) {
  return bench::format("%.1f MiB", value);
}
std::string seconds(double milliseconds) {
  return bench::format("%.2f s", milliseconds / 1000);
}

template <class Run, class F>
double median(const std::vector<Run>& runs, F field) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(field(run));
  return bench::median(values);
}

// The runs of one build.
struct Build {
  Build(std::string label, std::string launcher)
      : label(std::move(label)), launcher(std::move(launcher)) {}

  std::string label;  // "" for this one
  std::string launcher;
  std::map<std::string, std::vector<BareRun>> bare;  // by profile: "demo", "large"
  std::map<std::string, std::vector<HostRun>> host;
  std::map<std::string, std::vector<PanelRun>> panel;
  std::map<int, std::pair<BareRun, HostRun>> scales;
};

void printRun(const std::string& what, const BareRun& bare, const HostRun& host) {
  std::printf(
      "  %s: without a host %s dirty, %s RSS, start %s on the main loop (longest stall %s); with "
      "one %s dirty, %s RSS, start %s (stall %s); %d menu items; take-in host %s client %s "
      "(stall %s); opening host %s client %s (stall %s); change %s\n",
      what.c_str(), mib(bare.dirtyMiB).c_str(), mib(bare.rssMiB).c_str(),
      ms(bare.startMain).c_str(), ms(bare.startStall).c_str(), mib(host.dirtyMiB).c_str(),
      mib(host.rssMiB).c_str(), ms(host.startMain).c_str(), ms(host.startStall).c_str(), host.items,
      ms(host.takeIn.hostMs).c_str(), ms(host.takeIn.clientMs).c_str(),
      ms(host.takeIn.stallMs).c_str(), ms(host.open.hostMs).c_str(), ms(host.open.clientMs).c_str(),
      ms(host.open.stallMs).c_str(),
      host.changed ? ("host " + ms(host.change.hostMs) + " client " + ms(host.change.clientMs) +
                      " (stall " + ms(host.change.stallMs) + ")")
                         .c_str()
                   : "not asked");
  std::fflush(stdout);
}

void rows(const std::vector<Build>& builds, const std::string& panelMissing) {
  auto each = [&](const std::function<void(const Build&)>& row) {
    for (const Build& build : builds) row(build);
  };
  auto trayMemory = [](const Build& b, const std::string& profile, double HostRun::*host,
                       double BareRun::*bare) {
    return median(b.host.at(profile), [&](const HostRun& r) { return r.*host; }) -
           median(b.bare.at(profile), [&](const BareRun& r) { return r.*bare; });
  };
  each([&](const Build& b) {
    const double large = trayMemory(b, "large", &HostRun::dirtyMiB, &BareRun::dirtyMiB);
    const double demo = trayMemory(b, "demo", &HostRun::dirtyMiB, &BareRun::dirtyMiB);
    bench::row(
        "client's memory with a tray host over without, 10 000 endpoints (private dirty)" + b.label,
        mib(large) + " (RSS " + mib(trayMemory(b, "large", &HostRun::rssMiB, &BareRun::rssMiB)) +
            ")",
        "demo profile: " + mib(demo) + " (RSS " +
            mib(trayMemory(b, "demo", &HostRun::rssMiB, &BareRun::rssMiB)) +
            "); goal: at most 2 MiB more",
        (large - demo) / 2, 1.0, false);
  });
  auto hostRow = [&](const std::string& figure, Step HostRun::*step) {
    each([&](const Build& b) {
      auto of = [&](const std::string& profile) {
        return median(b.host.at(profile), [&](const HostRun& r) { return (r.*step).hostMs; });
      };
      bench::row(figure + b.label, ms(of("large")),
                 "demo profile: " + ms(of("demo")) + "; goal 50 ms", of("large") / 50, 1.0, false);
    });
  };
  hostRow("host's CPU to take in the menu (GetLayout of the whole tree), 10 000 endpoints",
          &HostRun::takeIn);
  hostRow("host's CPU to open \"Сервер\" (AboutToShow, GetLayout of it), 10 000 endpoints",
          &HostRun::open);
  hostRow("host's CPU to follow one selection change, 10 000 endpoints", &HostRun::change);
  auto panelRow = [&](const std::string& figure, double PanelRun::*field) {
    const std::string name = "xfce4-panel's CPU to " + figure + ", 10 000 endpoints";
    if (!panelMissing.empty()) {
      bench::note(name, "skipped", panelMissing);
      return;
    }
    each([&](const Build& b) {
      auto of = [&](const std::string& profile) {
        return median(b.panel.at(profile), [&](const PanelRun& r) { return r.*field; });
      };
      bench::row(name + b.label, ms(of("large")),
                 "demo profile: " + ms(of("demo")) + "; goal 50 ms", of("large") / 50, 1.0, false);
    });
  };
  panelRow("take in the menu (its widgets and the icon's drawing included)", &PanelRun::takeInMs);
  panelRow("follow one selection change", &PanelRun::changeMs);
  each([&](const Build& b) {
    auto of = [&](const std::string& profile, double Step::*field) {
      return median(b.host.at(profile), [&](const HostRun& r) { return r.change.*field; });
    };
    bench::note("client's CPU for one selection change, 10 000 endpoints" + b.label,
                ms(of("large", &Step::clientMs)) + " (longest stall " +
                    ms(of("large", &Step::stallMs)) + ")",
                "demo profile: " + ms(of("demo", &Step::clientMs)) + " (longest stall " +
                    ms(of("demo", &Step::stallMs)) + ")");
  });
  for (int servers : kScales) {
    each([&](const Build& b) {
      const auto found = b.scales.find(servers);
      if (found == b.scales.end()) return;
      const auto& [bare, host] = found->second;
      const double start = host.startMain - bare.startMain;
      const auto& [firstBare, firstHost] = b.scales.at(kScales[0]);
      const double firstStart = firstHost.startMain - firstBare.startMain;
      const std::string count = std::to_string(servers / 1000) + " 000";
      // The start is what every size has (a change is not asked of the slowest).
      bench::note(
          "tray's time on the main loop, " + count + " one-endpoint servers" + b.label,
          seconds(host.trayMain() - bare.startMain) + " (start " + seconds(start) + ", take-in " +
              seconds(host.takeIn.mainMs) + ", opening " + seconds(host.open.mainMs) + ", change " +
              (host.changed ? seconds(host.change.mainMs) : "not asked") + ")",
          servers == kScales[0]
              ? std::string("—")
              : "its start " + bench::format("%.1f×", start / firstStart) + " that of 15 000 (" +
                    bench::format("%.0f×", double(servers) / kScales[0]) + " the servers)");
      // The start's own stalls (reading the profile, the views) are the client's without a
      // host too; the tray's are those beyond.
      const double stall = host.startStall > bare.startStall + 16
                               ? std::max(host.trayStall(), host.startStall)
                               : host.trayStall();
      const std::string figure =
          "longest main-loop stall of the tray, " + count + " one-endpoint servers" + b.label;
      const std::string baseline = "without a host the start's longest: " + ms(bare.startStall);
      if (servers == kScales[std::size(kScales) - 1]) {
        bench::row(figure, ms(stall), baseline + "; goal 16 ms", stall / 16, 1.0, false);
      } else {
        bench::note(figure, ms(stall), baseline);
      }
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--ping") return ping(argv[2], argv[3], argv[4]);
  const char* bundle = g_getenv("ZOLVO_BENCH_BUNDLE");
  std::vector<Build> builds;
  builds.emplace_back("", std::string(bundle ? bundle : ZOLVO_BUNDLE_DIR) + "/launcher");
  if (const auto before = bench::before()) {
    builds.emplace_back(" — before: " + before->named, before->bundle + "/launcher");
  }
  sync();
  bench::Desktop desktop;
  // The host in this process talks to the desktop's bus.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", desktop.busAddress().c_str(), TRUE);

  const std::string panelMissing = XfcePanel::unavailableReason();
  const std::map<std::string, Json> profiles = {{"demo", bench::demoProfile()},
                                                {"large", bench::largeProfile()}};
  // The first start on a fresh desktop does more (caches, the bus's first services).
  for (const Build& build : builds)
    bareRun(desktop, build.launcher, bench::demoProfile(), Json::object());
  std::printf(
      "tray: %d rounds of the demo and the 10 000-endpoint profile, with a host and "
      "without, then one round of each scale\n",
      kRounds);
  for (int i = 0; i < kRounds; ++i) {
    for (Build& build : builds) {
      for (const auto& [name, profile] : profiles) {
        const Json prefs = selection(profile);
        build.bare[name].push_back(bareRun(desktop, build.launcher, profile, prefs));
        build.host[name].push_back(hostRun(desktop, build.launcher, profile, prefs));
        printRun("round " + std::to_string(i + 1) + " " + name + build.label,
                 build.bare[name].back(), build.host[name].back());
        if (panelMissing.empty()) {
          const PanelRun& panel =
              build.panel[name].emplace_back(panelRun(desktop, build.launcher, profile, prefs));
          std::printf(
              "    with xfce4-panel: it took the menu in with %s, followed a change with %s\n",
              ms(panel.takeInMs).c_str(), panel.changed ? ms(panel.changeMs).c_str() : "—");
        }
      }
    }
  }
  for (int servers : kScales) {
    const Json profile = oneEndpointServers(servers);
    const Json prefs = selection(profile);
    for (Build& build : builds) {
      BareRun bare = bareRun(desktop, build.launcher, profile, prefs);
      HostRun host = hostRun(desktop, build.launcher, profile, prefs);
      printRun(std::to_string(servers) + " servers" + build.label, bare, host);
      build.scales[servers] = {bare, host};
    }
  }
  rows(builds, panelMissing);
  return 0;
}
