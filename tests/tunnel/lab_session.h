#pragma once

// A signed-in session of the whole client (the state over the real engine) at the stand-in
// service, in the client namespace, and a server the system refuses to reach.

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "services/app_state.h"
#include "support/dev_service.h"
#include "support/run_task.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {

using namespace std::chrono_literals;

// A signed-in session in the client namespace.
struct LabSession {
  LabSession(const World& world, std::unique_ptr<DesktopVpnEngine> made)
      : service(labServiceData(world)),
        engine(std::move(made)),
        prefs(test::runTask(
            PreferenceStore::open(prefsDir.path(), PreferenceStore::Secrets::fileOnly))),
        state(*prefs, *engine) {}

  // Signs in, connects and waits for `connected`.
  bool connect() {
    test::runTask(state.login(service.baseUrl(), kLabLogin, kLabPassword));
    test::runTask(state.connect());
    return test::runLoopUntil([&] { return state.status.state == VpnState::connected; }, 60s);
  }

  bool recovering() {
    return test::runLoopUntil([&] { return state.recovery.active(); }, 30s);
  }
  bool recoveryEnded(std::chrono::seconds limit) {
    return test::runLoopUntil([&] { return !state.recovery.active(); }, limit);
  }

  // The report of the recovery, once it has arrived.
  std::string recoveryReport() {
    std::string found;
    test::runLoopUntil(
        [&] {
          for (const auto& received : service.reports()) {
            const std::string message = received["report"]["message"];
            if (message.find("попыток: ") != std::string::npos) found = message;
          }
          return !found.empty();
        },
        60s);
    return found;
  }

  static int attemptsIn(const std::string& report) {
    std::smatch match;
    if (!std::regex_search(report, match, std::regex("попыток: ([0-9]+)"))) return -1;
    return std::stoi(match[1]);
  }

  void end() {
    test::runTask(state.disconnect());
    EXPECT_TRUE(
        test::runLoopUntil([&] { return state.status.state == VpnState::disconnected; }, 30s));
    EXPECT_TRUE(test::runLoopUntil([&] { return state.backgroundTasks() == 0; }, 60s));
  }

  test::DevService service;
  std::unique_ptr<DesktopVpnEngine> engine;
  test::TempDir prefsDir;
  std::unique_ptr<PreferenceStore> prefs;
  AppState state;
};

// Every attempt of the engine fails at once: the system refuses to reach the server.
struct RefusedServer {
  explicit RefusedServer(const World& world) : route(world.serverAddress + "/32") {
    check({"ip", "route", "add", "prohibit", route});
  }
  ~RefusedServer() { run({"ip", "route", "del", "prohibit", route}); }
  std::string route;
};

}  // namespace zolvo::tunnel
