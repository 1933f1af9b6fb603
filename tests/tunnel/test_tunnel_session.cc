// A whole session as the app runs it: sign in at the stand-in service, connect through the
// real cores, the connect report with the diagnosis and the logs, and the disconnect.

#include <algorithm>

#include "services/app_state.h"
#include "support/dev_service.h"
#include "support/run_task.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {
namespace {

using namespace std::chrono_literals;

// The service's decoded details of the first connect report, once one has arrived.
std::optional<std::string> connectReportDetails(const test::DevService& service) {
  // Goes through the reports in order and returns the details of the first whose message has the
  // connect prefix; reports of other kinds are passed over.
  for (const auto& received : service.reports()) {
    const std::string message = received["report"]["message"];
    if (message.starts_with("Подключено: ")) return received["details"].get<std::string>();
  }
  return std::nullopt;
}

TEST_F(TunnelTest, ASignedInSessionConnectsReportsAndDisconnects) {
  inClient([&] {
    test::DevService service(labServiceData(world()));
    auto engine = makeEngine();
    // Declared before prefs and state, so the directory is removed only after both are gone.
    test::TempDir prefsDir;
    auto prefs =
        test::runTask(PreferenceStore::open(prefsDir.path(), PreferenceStore::Secrets::fileOnly));
    AppState state(*prefs, *engine);

    test::runTask(state.login(service.baseUrl(), kLabLogin, kLabPassword));
    ASSERT_TRUE(state.loggedIn()) << state.error.value_or("");
    ASSERT_TRUE(state.profile);
    ASSERT_EQ(state.profile->servers.size(), 1u);
    // Nothing was chosen by hand: signing in has to select the only server's endpoint by itself.
    EXPECT_EQ(state.selection(), Selection::endpoint(world().reality().id));
    const std::string title = state.selectionTitle();
    EXPECT_EQ(title,
              std::string(kLabServerName) + " · " + std::string(label(VpnProtocol::vlessReality)));

    test::runTask(state.connect());
    ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connected; }, 60s))
        << explain(*engine);
    // The message is evaluated only when the check fails, that is, when the error has a value.
    EXPECT_FALSE(state.error) << *state.error;

    std::optional<std::string> details;
    EXPECT_TRUE(test::runLoopUntil(
        [&] {
          // The report is sent after `connected` is reached, so it is polled for while the loop
          // runs. The last poll leaves its result in `details`.
          details = connectReportDetails(service);
          return details.has_value();
        },
        60s))
        << service.reports().dump(2);
    // The EXPECT above does not end the test, so a report that never came must not be
    // dereferenced. The disconnect below runs either way.
    if (details) {
      const auto reports = service.reports();
      EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const auto& received) {
        const std::string message = received["report"]["message"];
        return message.starts_with("Подключено: " + title + " · ");
      })) << reports.dump(2);
      const std::string& d = *details;
      // The diagnosis has to open the details, with the logs after it.
      EXPECT_EQ(d.rfind("===== Диагностика =====\n", 0), 0u) << d;
      EXPECT_NE(d.find("\nМаршрут: lab-vless_reality — "), std::string::npos) << d;
      EXPECT_NE(d.find("\nПроверка через Xray (сервер → интернет): OK ("), std::string::npos) << d;
      EXPECT_NE(d.find("\n===== xray.log =====\n"), std::string::npos) << d;
      EXPECT_NE(d.find("\n===== sing-box.log =====\n"), std::string::npos) << d;
      EXPECT_EQ(d.find(world().realityUuid), std::string::npos) << "the UUID was reported";
    }

    test::runTask(state.disconnect());
    EXPECT_TRUE(
        test::runLoopUntil([&] { return state.status.state == VpnState::disconnected; }, 30s));
    EXPECT_FALSE(engine->xrayProcess());
    EXPECT_FALSE(engine->singboxProcess());
    // Service, engine and store are locals, so work still in the background has to finish before
    // they go out of scope.
    EXPECT_TRUE(test::runLoopUntil([&] { return state.backgroundTasks() == 0; }, 60s));
  });
}

}  // namespace
}  // namespace zolvo::tunnel
