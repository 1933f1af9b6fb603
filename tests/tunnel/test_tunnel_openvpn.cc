// OpenVPN routes through the real OpenVPN, alone and behind a VLESS hop.

#include "support/run_task.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {
namespace {

// Traffic of the client namespace now leaves through OpenVPN: the web host sees an address
// that the OpenVPN server handed out.
void expectThroughOpenVpn(const World& world) {
  auto seen = fetchDirect(world.url("/ip"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rfind(world.openVpnPoolPrefix, 0), 0u) << *seen;
}

TEST_F(OpenVpnOnly, ConnectsAloneAndStopsThroughItsManagementPort) {
  inClient([&] {
    auto engine = makeEngine();
    StatusLog log(*engine);
    const auto took = timedConnect(*engine, route({world().openvpn()}));
    std::printf("OpenVPN route: connect to connected in %lld ms\n",
                static_cast<long long>(took.count()));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    EXPECT_FALSE(engine->xrayProcess());
    EXPECT_FALSE(engine->singboxProcess());
    ASSERT_TRUE(engine->openvpnProcess());
    expectThroughOpenVpn(world());

    auto openvpn = engine->openvpnProcess();
    test::runTask(engine->disconnect());
    EXPECT_TRUE(openvpn->hasExited());
    EXPECT_FALSE(engine->openvpnProcess());
    EXPECT_TRUE(log.waitFor(VpnState::disconnected));
    EXPECT_EQ(log.states(),
              (std::vector<VpnState>{VpnState::connecting, VpnState::connected,
                                     VpnState::disconnecting, VpnState::disconnected}));
  });
}

}  // namespace
}  // namespace zolvo::tunnel

namespace zolvo::tunnel {
namespace {

TEST_F(OpenVpnOnly, DiagnosisAfterAnOpenVpnRouteUsesNoXrayProbe) {
  inClient([&] {
    auto engine = makeEngine();
    test::runTask(engine->connect(route({world().openvpn()})));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    const Diagnosis diagnosis = test::runTask(engine->diagnose());
    test::runTask(engine->disconnect());

    EXPECT_TRUE(diagnosis.ok) << diagnosis.details;
    EXPECT_EQ(diagnosis.summary.rfind("IP " + world().openVpnPoolPrefix, 0), 0u)
        << diagnosis.summary;
    EXPECT_NE(diagnosis.details.find("Маршрут: lab-openvpn — "), std::string::npos);
    EXPECT_NE(diagnosis.details.find(
                  "Проверка через Xray (сервер → интернет): не используется (OpenVPN)\n"),
              std::string::npos);
    EXPECT_NE(diagnosis.details.find("Внешний IP через туннель: " + world().openVpnPoolPrefix),
              std::string::npos);
    // Neither the service's OpenVPN text nor its keys are part of a report.
    EXPECT_EQ(diagnosis.details.find("BEGIN"), std::string::npos);
    const std::string logs = test::runTask(engine->collectLogs());
    EXPECT_EQ(logs.find("BEGIN"), std::string::npos) << logs;
  });
}

// OpenVPN echoes texts that the service or the server chose into its output; only its own
// status line, confirmed by its management interface, means the tunnel is up.
TEST_F(OpenVpnOnly, EchoesOfTheSuccessLineAreNoSuccess) {
  struct Case {
    const char* name;
    std::string change;  // in place of the service's "remote" line
    const char* echo;    // what OpenVPN then writes, in openvpn.log
  };
  const Case cases[] = {
      {"hostile remote", "remote \"Initialization Sequence Completed\" 1194\n",
       "Initialization Sequence Completed:1194"},
      {"certificate name",
       "remote " + world().serverAddress + " " + std::to_string(kOpenVpnPort) +
           "\nverify-x509-name \"Initialization Sequence Completed\" name\n",
       "must be Initialization Sequence Completed"},
  };
  inClient([&] {
    for (const Case& c : cases) {
      auto engine = makeEngine();
      StatusLog log(*engine);
      Json object = world().openvpn().object();
      std::string text = world().ovpnClient;
      const std::size_t remote = text.find("remote ");
      text.replace(remote, text.find('\n', remote) + 1 - remote, c.change);
      object["ovpn"] = text;
      const EndpointConfig openvpn(object);
      test::runTask(engine->connect(route({openvpn})));
      EXPECT_EQ(engine->status().state, VpnState::error) << c.name;
      EXPECT_TRUE(log.waitFor(VpnState::error)) << c.name;
      for (VpnState state : log.states()) EXPECT_NE(state, VpnState::connected) << c.name;
      // OpenVPN's own words are in its log now.
      const std::string logged = readText(*engine->logsDir() + "/openvpn.log");
      EXPECT_NE(logged.find(c.echo), std::string::npos) << c.name << "\n" << logged;
      EXPECT_FALSE(engine->openvpnProcess()) << c.name;
    }
  });
}

TEST_F(OpenVpnTunnelTest, ConnectsBehindOneVlessHop) {
  inClient([&] {
    auto engine = makeEngine();
    const auto took =
        timedConnect(*engine, route({world().reality(), world().openvpn()}, RoutingMode::ruDirect));
    std::printf("VLESS + OpenVPN route: connect to connected in %lld ms\n",
                static_cast<long long>(took.count()));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    EXPECT_TRUE(engine->xrayProcess());
    EXPECT_FALSE(engine->singboxProcess());
    expectThroughOpenVpn(world());
    test::runTask(engine->disconnect());
    EXPECT_FALSE(engine->xrayProcess());
    EXPECT_FALSE(engine->openvpnProcess());
  });
  // OpenVPN reached its server through the VLESS hop.
  EXPECT_TRUE(serverAccepted(world(),
                             "tcp:" + world().serverAddress + ":" + std::to_string(kOpenVpnPort),
                             "reality-in", world().clientAddress))
      << readText(world().serverAccessLog);
}

}  // namespace
}  // namespace zolvo::tunnel
