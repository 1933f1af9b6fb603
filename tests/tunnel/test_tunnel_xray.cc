// Xray routes through the real Xray and sing-box: every VLESS variant, a cascade through
// WireGuard, supervision while connected, a disconnect in the middle, and the reports.

#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <glib.h>

#include "async/spawn.h"
#include "platform/program_logs.h"
#include "support/run_task.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {
namespace {

using namespace std::chrono_literals;

// The web host saw the request come from the server's side, not from the client.
std::string webHost(const World& world) {
  // Written as network, address and port, the form in which serverAccepted is given a destination.
  return "tcp:" + world.hostAddress + ":" + std::to_string(kWebPort);
}

// Overlapping matches count too, because the search resumes one character on: "aa" is found twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TunnelTest, EveryVlessVariantCarriesTheSystemsTraffic) {
  struct Case {
    EndpointConfig endpoint;
    std::string inbound;
  };
  // Built outside the client namespace block because the server's log is checked against the same
  // cases at the end.
  const Case cases[] = {
      {world().reality(), "reality-in"}, {world().xhttp(), "xhttp-in"}, {world().ws(), "ws-in"}};
  inClient([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.inbound);
      // A new engine and a new status log for each variant, so no state of the previous route can
      // help or disturb the next.
      auto engine = makeEngine();
      StatusLog log(*engine);
      const auto took = timedConnect(*engine, route({c.endpoint}));
      std::printf("%s route: connect to connected in %lld ms\n", c.inbound.c_str(),
                  static_cast<long long>(took.count()));
      ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
      EXPECT_TRUE(engine->xrayProcess());
      EXPECT_TRUE(engine->singboxProcess());
      // The plain name shows that the first attempt at the interface succeeded; a retry takes
      // another name.
      EXPECT_EQ(engine->interfaceName(), "zolvovpn-tun");
      expectThroughTheServer(world());
      test::runTask(engine->disconnect());
      EXPECT_FALSE(engine->xrayProcess());
      EXPECT_FALSE(engine->singboxProcess());
      EXPECT_TRUE(log.waitFor(VpnState::disconnected));
      EXPECT_EQ(log.states(),
                (std::vector<VpnState>{VpnState::connecting, VpnState::connected,
                                       VpnState::disconnecting, VpnState::disconnected}));
    }
  });
  for (const Case& c : cases) {
    // Every variant has an inbound of its own, so a match here proves that the web request used
    // this protocol and not one of the other two.
    EXPECT_TRUE(serverAccepted(world(), webHost(world()), c.inbound, world().clientAddress))
        << c.inbound << "\n"
        << readText(world().serverAccessLog);
  }
}

TEST_F(TunnelTest, ACascadeThroughWireGuardUsesEveryHop) {
  inClient([&] {
    auto engine = makeEngine();
    // The order of the list is the order of the hops: the client dials the first, and the last one
    // reaches the web host.
    test::runTask(engine->connect(route({world().reality(), world().wireguard(), world().ws()})));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    expectThroughTheServer(world());
    test::runTask(engine->disconnect());
  });
  // Each hop carried the next: the client reached only the first, and the web host was
  // reached by the last from the server's own side.
  const std::string at = world().serverAddress + ":";
  // WireGuard runs over UDP, so the first inbound sees a UDP destination coming from the client.
  EXPECT_TRUE(serverAccepted(world(), "udp:" + at + std::to_string(kWireGuardPort), "reality-in",
                             world().clientAddress));
  // Inside WireGuard the third hop is an ordinary TCP connection to the WebSocket port.
  EXPECT_TRUE(serverAccepted(world(), "tcp:" + at + std::to_string(kWsPort), "wg-in"));
  EXPECT_TRUE(serverAccepted(world(), webHost(world()), "ws-in", world().serverAddress));
  // These two must not be found: the client reaching the last hop directly, or the first hop going
  // straight to the web host, would mean that hops were skipped.
  EXPECT_FALSE(serverAccepted(world(), webHost(world()), "ws-in", world().clientAddress));
  EXPECT_FALSE(serverAccepted(world(), webHost(world()), "reality-in"));
  if (HasFailure()) std::printf("%s", readText(world().serverAccessLog).c_str());
}

TEST_F(TunnelTest, XrayEndingWhileConnectedStopsEverything) {
  inClient([&] {
    auto engine = makeEngine();
    StatusLog log(*engine);
    test::runTask(engine->connect(route({world().ws()})));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    // Kept by the test, because the engine drops its own handle during the stop and the exit is
    // still asked about afterwards.
    auto singbox = engine->singboxProcess();
    kill(engine->xrayProcess()->pid(), SIGKILL);
    ASSERT_TRUE(log.waitFor(VpnState::error));
    // The bare text, without the "Exception: " that a failed connect puts in front.
    EXPECT_EQ(log.seen().back().message, "xray неожиданно завершился (код -9)");
    EXPECT_TRUE(test::runLoopUntil([&] { return singbox->hasExited(); }, 10s));
    // The error is announced before sing-box has necessarily gone, so its end is waited for and
    // not checked at once.
    EXPECT_TRUE(test::runLoopUntil([&] { return !engine->singboxProcess(); }, 10s));
    EXPECT_FALSE(engine->xrayProcess());
    // A single error at the end: the exit of sing-box that follows must not add another.
    EXPECT_EQ(log.states(),
              (std::vector<VpnState>{VpnState::connecting, VpnState::connected, VpnState::error}));
    const std::string xrayLog = readText(*engine->logsDir() + "/xray.log");
    EXPECT_NE(xrayLog.find("--- xray завершился с кодом -9\n"), std::string::npos);
    // sing-box was stopped by the engine: its exit is no second error.
    EXPECT_NE(
        readText(*engine->logsDir() + "/sing-box.log").find("--- sing-box завершился с кодом "),
        std::string::npos);
  });
}

// Another local account tries Xray's local entries while the tunnel is up, every way a
// client may speak to them: only the client, which made their login, gets through.
TEST_F(TunnelTest, XraysLocalEntriesServeOnlyTheClient) {
  const std::string proxies[] = {
      "socks5h://127.0.0.1:10808",
      "socks4a://127.0.0.1:10808",
      "http://127.0.0.1:10808",
      "http://127.0.0.1:10809",
      "socks5h://user:guess@127.0.0.1:10808",
      "http://user:guess@127.0.0.1:10809",
  };
  inClient([&] {
    auto engine = makeEngine();
    test::runTask(engine->connect(route({world().reality()})));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    auto curl = [&](const std::string& proxy) {
      return run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                  programPath("curl"), "-sk", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
                  "-x", proxy, world().url("/ip")});
    };
    for (const std::string& proxy : proxies) {
      const CommandResult refused = curl(proxy);
      EXPECT_NE(refused.exitCode, 0) << proxy << ": " << refused.output;
      EXPECT_NE(refused.output, "200") << proxy;
    }
    // The same request with the login that the engine gave Xray passes: the refusals above are
    // the login's doing.
    const Json login = Json::parse(
        readText(support().file("support/xray.json")))["inbounds"][1]["settings"]["accounts"][0];
    const std::string userinfo =
        login["user"].get<std::string>() + ":" + login["pass"].get<std::string>() + "@";
    for (const std::string& proxy :
         {"socks5h://" + userinfo + "127.0.0.1:10808", "http://" + userinfo + "127.0.0.1:10809"}) {
      const CommandResult passed = curl(proxy);
      EXPECT_EQ(passed.output, "200") << proxy;
    }
    // The login is in no log and in no report.
    const std::string logs = test::runTask(engine->collectLogs());
    for (const char* name : {"xray.log", "sing-box.log"}) {
      const std::string log = readText(*engine->logsDir() + "/" + std::string(name));
      for (const std::string secret : {login["user"], login["pass"]}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << name;
        EXPECT_EQ(logs.find(secret), std::string::npos);
      }
    }
    // The client's own checks still pass through the same entries.
    EXPECT_NO_THROW(test::runTask(engine->checkConnection())) << explain(*engine);
    const Diagnosis diagnosis = test::runTask(engine->diagnose());
    EXPECT_NE(diagnosis.details.find("\nПроверка через Xray (сервер → интернет): OK ("),
              std::string::npos)
        << diagnosis.details;
    EXPECT_TRUE(diagnosis.ok) << diagnosis.details;
    test::runTask(engine->disconnect());
  });
}

// The request is taken by value, so the coroutine owns it. `engine` and `done` are plain pointers
// and must stay valid until the task ends; the mark is set only when connect returns normally.
async::Task<void> connectAndMark(DesktopVpnEngine* engine, ConnectRequest request, bool* done) {
  co_await engine->connect(std::move(request));
  *done = true;
}

TEST_F(TunnelTest, ADisconnectWhileTheInterfaceIsAwaitedEndsTheAttemptSilently) {
  inClient([&] {
    auto engine = makeEngine();
    StatusLog log(*engine);
    bool connectDone = false;
    async::spawn(connectAndMark(engine.get(), route({world().ws()}), &connectDone), "connect");
    // sing-box has started: _waitTun polls for at least 1.2 s from now.
    ASSERT_TRUE(test::runLoopUntil([&] { return bool(engine->singboxProcess()); }, 30s));
    test::runTask(engine->disconnect());
    // The spawned attempt must notice the disconnect and end by itself. Waiting for it also keeps
    // `engine` and `connectDone` alive as long as the task uses them.
    EXPECT_TRUE(test::runLoopUntil([&] { return connectDone; }, 30s));
    EXPECT_TRUE(log.waitFor(VpnState::disconnected));
    test::runLoopFor(300ms);  // anything the old attempt would still say
    // Neither `connected` nor `error` may appear: an attempt that the user broke off is no
    // failure.
    EXPECT_EQ(log.states(), (std::vector<VpnState>{VpnState::connecting, VpnState::disconnecting,
                                                   VpnState::disconnected}));
    EXPECT_FALSE(engine->xrayProcess());
    EXPECT_FALSE(engine->singboxProcess());
  });
}

TEST_F(TunnelTest, DiagnosisAndLogsAfterAnXrayRoute) {
  inClient([&] {
    auto engine = makeEngine();
    test::runTask(engine->connect(route({world().ws()})));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    const Diagnosis diagnosis = test::runTask(engine->diagnose());
    EXPECT_TRUE(diagnosis.ok) << diagnosis.details;
    EXPECT_EQ(diagnosis.summary.rfind("IP ", 0), 0u) << diagnosis.summary;
    // With the tunnel up, the address shown must not be the client's own.
    EXPECT_EQ(diagnosis.summary.find(world().clientAddress), std::string::npos);
    const std::string& d = diagnosis.details;
    // The full line is compared, from the line break before it to the one after, so a part added
    // to or missing from the route's description fails.
    EXPECT_NE(
        d.find("\nМаршрут: lab-vless_ws — " + std::string(label(VpnProtocol::vlessWs)) + ", " +
               world().serverAddress + ":" + std::to_string(kWsPort) + ", ws, SNI tls.test\n"),
        std::string::npos)
        << d;
    EXPECT_NE(d.find("\nМаршрутизация: " + std::string(label(RoutingMode::all)) + "\n"),
              std::string::npos);
    EXPECT_NE(d.find("\nПроверка через Xray (сервер → интернет): OK ("), std::string::npos) << d;
    EXPECT_NE(d.find("zolvovpn-tun: 172.19.0.1"), std::string::npos) << d;
    // The UUID is the user's credential at the server, so neither the diagnosis nor the logs may
    // contain it.
    EXPECT_EQ(d.find(world().wsUuid), std::string::npos);

    const std::string logs = test::runTask(engine->collectLogs());
    EXPECT_EQ(logs.rfind("===== xray.log =====\n", 0), 0u) << logs;
    EXPECT_NE(logs.find("\n===== sing-box.log =====\n"), std::string::npos) << logs;
    EXPECT_EQ(logs.find(world().wsUuid), std::string::npos) << logs;

    // The next connect starts with fresh logs; other files stay.
    test::runTask(engine->disconnect());
    const std::string dir = *engine->logsDir();
    // One file with the .log ending and one without: the next connect must remove the first and
    // leave the second.
    writeText(dir + "/old.log", "old");
    writeText(dir + "/notes.txt", "kept");
    test::runTask(engine->connect(route({world().ws()})));
    EXPECT_FALSE(std::filesystem::exists(dir + "/old.log"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
    // The first run ended with such a line. Finding none while the second xray runs shows that the
    // file was started anew and not appended to.
    EXPECT_EQ(count(readText(dir + "/xray.log"), "--- xray завершился"), 0u);
    test::runTask(engine->disconnect());
  });
}

TEST_F(TunnelTest, CollectedLogsLeaveOutNoiseBeforeTheyKeepTheLast20000Characters) {
  inClient([&] {
    auto engine = makeEngine();
    test::runTask(engine->connect(route({world().ws()})));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    const std::string file = *engine->logsDir() + "/xray.log";
    // Real traffic until Xray has written more than a report keeps, also once masked.
    for (int i = 0; i < 600 && readText(file).size() < 36000; ++i) fetchDirect(world().url("/ip"));
    test::runTask(engine->disconnect());
    const std::string real = readText(file);

    // Noise after every line: were the log cut before the noise is left out, fewer than 20000
    // characters would remain. What Xray wrote without its own noise is what a report keeps.
    const std::regex noiseExpression(kLogNoise);
    const std::string noise[] = {
        "2026/01/01 00:00:00.000000 [Info] [1] app/proxyman/inbound: connection ends > "
        "io: read/write on closed pipe",
        "2026/01/01 00:00:00.000000 [Info] [2] proxy/http: connection ends > "
        "use of closed network connection",
        "2026/01/01 00:00:00.000000 [Info] [3] proxy/socks: connection ends > read udp "
        "127.0.0.1:10808->127.0.0.1:40000: i/o timeout",
    };
    std::istringstream lines(real);
    std::string noisy;
    std::string clean;
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      noisy += line + "\n" + noise[n % 3] + "\n";
      if (!std::regex_search(line, noiseExpression)) clean += line + "\n";
    }
    const std::string head = "===== xray.log =====\n";
    const std::string next = "\n===== sing-box.log =====\n";
    auto reported = [&](const std::string& text) {
      writeText(file, text);
      const std::string logs = test::runTask(engine->collectLogs());
      EXPECT_EQ(logs.rfind(head, 0), 0u) << logs.substr(0, 200);
      EXPECT_NE(logs.find(next), std::string::npos);
      EXPECT_FALSE(std::regex_search(logs, noiseExpression));
      return logs.substr(head.size(), logs.find(next) - head.size());
    };
    const std::string section = reported(noisy);
    EXPECT_EQ(g_utf8_strlen(section.data(), static_cast<gssize>(section.size())), 20000);
    // Exactly what the log without its noise gives.
    const std::string expected = reported(clean);
    EXPECT_TRUE(section == expected) << section.size() << " bytes, not " << expected.size() << "\n"
                                     << section.substr(0, 100) << "\n"
                                     << expected.substr(0, 100);
    EXPECT_EQ(section.substr(section.rfind('\n') + 1).rfind("--- xray завершился с кодом ", 0), 0u)
        << section.substr(section.size() - 100);
  });
}

}  // namespace
}  // namespace zolvo::tunnel
