#pragma once

// A desktop of the benchmarks' own for starting the bundle's launcher: a private Xvfb and
// session bus (the tests' configuration), the user's folders below a temporary home, and the
// profiles to cache there.

#include <glib.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/private_bus.h"
#include "support/temp_dir.h"

struct _XDisplay;  // Xlib's Display

namespace zolvo::bench {

using Json = nlohmann::ordered_json;

// Kilobytes of the named fields of /proc/PID/smaps_rollup, summed, in MiB.
double rollupMiB(GPid pid, std::initializer_list<const char*> fields);
// Resident memory once it has stayed put for half a second (at least 1.5 s after the call).
double settledRss(GPid pid);

class Desktop {
 public:
  Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  const std::string& display() const { return _display; }
  const std::string& busAddress() const { return _bus.address(); }

  // The program started by launch() and its window.
  struct Launched {
    GPid pid = 0;
    double mapSeconds = 0;  // from the start until the window was mapped
    unsigned long window = 0;
  };
  // Starts `program` with the user's directories below `home`; returns once its window is
  // mapped.
  Launched launch(const std::string& program, const std::string& home);
  // Starts `argv` (found in PATH) the same way, without waiting.
  GPid start(const std::vector<std::string>& argv, const std::string& home);

 private:
  void _waitForMap(Launched& launched, std::chrono::steady_clock::time_point start);

  std::string _display;
  GPid _xvfb = 0;
  test::PrivateBus _bus;
  ::_XDisplay* _x = nullptr;
};

// The demo account's profile, and one with 10 000 endpoints made from its servers (1 000
// servers of 10 endpoints).
Json demoProfile();
Json largeProfile();

// A store without a session: the login screen.
void signedOut(const test::TempDir& home);
// A signed-in store with `profile` cached, and `prefs` among its preferences.
void signedIn(const test::TempDir& home, const Json& profile, Json prefs = Json::object());

}  // namespace zolvo::bench
