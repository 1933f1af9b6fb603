// Start-up and memory of the bundle's launcher under a private Xvfb and session bus, next to a
// bare GTK 3 window that this benchmark builds and runs the same way: the time from starting
// the program to its window being mapped, private memory (smaps_rollup) at the login screen,
// and the start and resident memory with a cached 10 000-endpoint profile against the demo one.
// ZOLVO_BENCH_BUNDLE names another bundle to measure; ZOLVO_BENCH_BEFORE one more, an older
// build say, whose login-screen rows follow from the same rounds.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "before.h"
#include "desktop.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "table.h"

using namespace zolvo;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kRounds = 5;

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

// Starts `program` under the desktop, lets it settle and reads its memory.
Run run(bench::Desktop& desktop, const std::string& program, const std::string& home) {
  Run result{};
  const auto launched = desktop.launch(program, home);
  const GPid pid = launched.pid;
  result.mapSeconds = launched.mapSeconds;
  result.rssMiB = bench::settledRss(pid);
  result.privateMiB = bench::rollupMiB(pid, {"Private_Clean", "Private_Dirty"});
  result.dirtyMiB = bench::rollupMiB(pid, {"Private_Dirty"});
  result.parts = breakdown(pid);
  test::stopDaemon(pid);
  return result;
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
  // Another build, an older one say, measured in the same rounds for a before/after table.
  const auto before = bench::before();
  // A file just written (the bundle after a build) keeps dirty pages in the page cache until
  // written back, and those count as the private dirty memory of the one process that maps them.
  sync();
  bench::Desktop desktop;

  const Json demo = bench::demoProfile();
  const Json large = bench::largeProfile();
  const double largeTextMiB = static_cast<double>(large.dump().size()) / (1024 * 1024);

  Runs runs;
  std::printf("start-up: %s and the bare window, %d rounds each, interleaved\n", launcher.c_str(),
              kRounds);
  for (int i = 0; i < kRounds; ++i) {
    test::TempDir bareHome, loginHome, demoHome, largeHome;
    bench::signedOut(loginHome);
    bench::signedIn(demoHome, demo);
    bench::signedIn(largeHome, large);
    runs["bare"].push_back(run(desktop, ZOLVO_BARE_WINDOW, bareHome.path()));
    runs["login"].push_back(run(desktop, launcher, loginHome.path()));
    runs["demo"].push_back(run(desktop, launcher, demoHome.path()));
    runs["large"].push_back(run(desktop, launcher, largeHome.path()));
    if (before) {
      test::TempDir beforeHome;
      bench::signedOut(beforeHome);
      runs["before"].push_back(run(desktop, before->bundle + "/launcher", beforeHome.path()));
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
  if (before) loginRows(runs, "before", " — before: " + before->named);
  return 0;
}
