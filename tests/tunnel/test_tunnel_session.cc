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

// The service's decoded details of the first report whose message starts with `start`, once
// one has arrived.
std::optional<std::string> reportDetails(const test::DevService& service,
                                         const std::string& start) {
  for (const auto& received : service.reports()) {
    const std::string message = received["report"]["message"];
    if (message.starts_with(start)) return received["details"].get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> connectReportDetails(const test::DevService& service) {
  return reportDetails(service, "Подключено: ");
}

// Signed in at the stand-in service with the lab's account.
struct Session {
  explicit Session(const World& world, DesktopVpnEngine& engine)
      : service(labServiceData(world)),
        prefs(test::runTask(
            PreferenceStore::open(prefsDir.path(), PreferenceStore::Secrets::fileOnly))),
        state(*prefs, engine) {
    test::runTask(state.login(service.baseUrl(), kLabLogin, kLabPassword));
  }

  test::DevService service;
  test::TempDir prefsDir;
  std::unique_ptr<PreferenceStore> prefs;
  AppState state;
};

TEST_F(TunnelTest, ASignedInSessionConnectsReportsAndDisconnects) {
  inClient([&] {
    auto engine = makeEngine();
    Session session(world(), *engine);
    AppState& state = session.state;
    const test::DevService& service = session.service;
    ASSERT_TRUE(state.loggedIn()) << state.error.value_or("");
    ASSERT_TRUE(state.profile);
    ASSERT_EQ(state.profile->servers.size(), 1u);
    EXPECT_EQ(state.selection(), Selection::endpoint(world().reality().id));
    const std::string title = state.selectionTitle();
    EXPECT_EQ(title,
              std::string(kLabServerName) + " · " + std::string(label(VpnProtocol::vlessReality)));

    test::runTask(state.connect());
    ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connected; }, 60s))
        << explain(*engine);
    EXPECT_FALSE(state.error) << *state.error;

    std::optional<std::string> details;
    EXPECT_TRUE(test::runLoopUntil(
        [&] {
          details = connectReportDetails(service);
          return details.has_value();
        },
        60s))
        << service.reports().dump(2);
    if (details) {
      const auto reports = service.reports();
      EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const auto& received) {
        const std::string message = received["report"]["message"];
        return message.starts_with("Подключено: " + title + " · ");
      })) << reports.dump(2);
      const std::string& d = *details;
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
    EXPECT_TRUE(test::runLoopUntil([&] { return state.backgroundTasks() == 0; }, 60s));
  });
}

// The logs in a report leave out where the user went; the files on disk keep it.
TEST_F(TunnelTest, AReportCarriesNoDestinationTheUserVisited) {
  const std::string visitedName = "visited-secret.test";
  inClient([&] {
    auto engine = makeEngine();
    Session session(world(), *engine);
    AppState& state = session.state;
    ASSERT_TRUE(state.loggedIn()) << state.error.value_or("");
    test::runTask(state.connect());
    ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connected; }, 60s))
        << explain(*engine);

    // Through the TUN, a site by name (Xray sniffs it from the TLS greeting and asks its
    // resolver) and one by address.
    run({programPath("curl"), "-sk", "-m", "10", "--resolve",
         visitedName + ":443:" + world().hostAddress, "https://" + visitedName + "/page"});
    expectThroughTheServer(world());
    ASSERT_TRUE(test::runTask(state._reportDiagnosis("Проверка", true)));
    const std::optional<std::string> details = reportDetails(session.service, "Проверка");
    ASSERT_TRUE(details) << session.service.reports().dump(2);

    const std::string onDisk = readText(*engine->logsDir() + "/xray.log");
    EXPECT_NE(onDisk.find("sniffed domain: " + visitedName), std::string::npos) << onDisk;
    EXPECT_NE(onDisk.find("tcp:" + world().hostAddress + ":443"), std::string::npos) << onDisk;
    // The diagnosis above the logs names the exit's address, which the lab's web host shares.
    const std::size_t logsStart = details->find("\n===== xray.log =====\n");
    ASSERT_NE(logsStart, std::string::npos) << *details;
    const std::string logs = details->substr(logsStart);
    EXPECT_EQ(logs.find(visitedName), std::string::npos) << logs;
    EXPECT_EQ(logs.find(world().hostAddress), std::string::npos) << logs;
    EXPECT_NE(logs.find("\n===== sing-box.log =====\n"), std::string::npos) << logs;
    // What the client did stays readable, the server it was given included.
    EXPECT_NE(logs.find("sniffed domain: [скрыто]"), std::string::npos) << logs;
    EXPECT_NE(logs.find("tunneling request to tcp:[скрыто]:443 via " + world().serverAddress + ":" +
                        std::to_string(kRealityPort)),
              std::string::npos)
        << logs;

    test::runTask(state.disconnect());
    EXPECT_TRUE(test::runLoopUntil([&] { return state.backgroundTasks() == 0; }, 60s));
  });
}

}  // namespace
}  // namespace zolvo::tunnel
