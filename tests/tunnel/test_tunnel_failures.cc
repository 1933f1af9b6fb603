// Connects that fail, with the texts the user reads, and the diagnosis before any connect.

#include <unistd.h>

#include <filesystem>

#include "support/loopback_listener.h"
#include "support/run_task.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {
namespace {

// A status that carries no message reads as an empty text, so a comparison fails as an ordinary
// mismatch and never touches an empty optional.
std::string messageOf(const DesktopVpnEngine& engine) {
  return engine.status().message.value_or("");
}

class NoTunnel : public TunnelTest {
 protected:
  // Both servers are left out of the lab, because the test on this fixture never calls connect.
  LabOptions labOptions() const override { return {.xray = false, .openvpn = false}; }
};

TEST_F(NoTunnel, DiagnosisBeforeAnyConnect) {
  inClient([&] {
    auto engine = makeEngine();
    const Diagnosis diagnosis = test::runTask(engine->diagnose());
    EXPECT_TRUE(diagnosis.ok) << diagnosis.details;
    // Without a tunnel the web host sees the client itself.
    EXPECT_EQ(diagnosis.summary.rfind("IP " + world().clientAddress + " · ", 0), 0u)
        << diagnosis.summary;
    const std::string& d = diagnosis.details;
    EXPECT_EQ(d.rfind("Система: linux ", 0), 0u) << d;
    // The two lines are sought as one text, so nothing may stand between them. Both hold a dash
    // because no connect has chosen a route yet.
    EXPECT_NE(d.find("\nМаршрут: —\nМаршрутизация: —\n"), std::string::npos) << d;
    EXPECT_NE(d.find("\nПроверка через Xray (сервер → интернет): не используется (OpenVPN)\n"),
              std::string::npos);
    EXPECT_NE(d.find("\nВнешний IP через туннель: " + world().clientAddress + "\n"),
              std::string::npos);
    EXPECT_NE(d.find("\nDNS системы (отвечает sing-box): OK ("), std::string::npos) << d;
    EXPECT_NE(d.find("— localhost → "), std::string::npos) << d;
    EXPECT_NE(d.find("\nПроверка как у браузера (через TUN): OK ("), std::string::npos) << d;
    EXPECT_NE(d.find("— HTTP 204\n"), std::string::npos) << d;
    EXPECT_NE(d.find("\nСетевые адаптеры:\n  "), std::string::npos) << d;
    // The search starts at the adapters heading, since the client's address also stands in the
    // external IP line and a search from the start could be satisfied there. If the heading is
    // absent, the inner find gives npos and the outer one fails too.
    EXPECT_NE(d.find(world().clientAddress + "\n", d.find("Сетевые адаптеры")), std::string::npos)
        << d;
    // No core has run, so the collected logs are an empty text, without any section headings.
    EXPECT_EQ(test::runTask(engine->collectLogs()), "");
  });
}

TEST_F(TunnelTest, AnUnreachableServerFailsTheTunnelCheck) {
  inClient([&] {
    auto engine = makeEngine();
    // Made before the connect, since the list expected below begins with `connecting`.
    StatusLog log(*engine);
    test::runTask(engine->connect(route({world().unreachable()})));
    EXPECT_EQ(messageOf(*engine),
              "Exception: Нет связи с VPN-сервером: он недоступен из вашей сети или заблокирован. "
              "Попробуйте другой сервер. Журнал: " +
                  *engine->logsDir());
    EXPECT_FALSE(engine->xrayProcess());
    EXPECT_FALSE(engine->singboxProcess());
    EXPECT_TRUE(log.waitFor(VpnState::error));
    // The whole list is compared, so a passing `connected` or a second error would fail the test.
    EXPECT_EQ(log.states(), (std::vector<VpnState>{VpnState::connecting, VpnState::error}));
  });
}

TEST_F(TunnelTest, APortOfXrayTakenByAnotherProgramIsNamed) {
  inClient([&] {
    // One port is taken per round, each with a fresh engine, so the text must name the port that
    // is really occupied.
    for (std::uint16_t port : {10808, 10809}) {
      const int taken = test::listenOnLoopback(port);
      ASSERT_GE(taken, 0);
      auto engine = makeEngine();
      StatusLog log(*engine);
      test::runTask(engine->connect(route({world().ws()})));
      // The port stays taken until the attempt has ended. Closing it here leaves 10809 as the only
      // port the test holds in the second round.
      close(taken);
      EXPECT_EQ(messageOf(*engine), "Exception: Порт 127.0.0.1:" + std::to_string(port) +
                                        " занят другой программой. Закройте её и подключитесь "
                                        "снова");
      EXPECT_TRUE(log.waitFor(VpnState::error));
      EXPECT_EQ(log.states(), (std::vector<VpnState>{VpnState::connecting, VpnState::error}));
      EXPECT_FALSE(engine->xrayProcess());
    }
  });
}

TEST_F(TunnelTest, XrayRejectingItsDocumentEndsAtStart) {
  inClient([&] {
    auto engine = makeEngine();
    // Only the key differs from the working endpoint, so the failure comes from Xray reading its
    // document and not from the route.
    Json object = world().reality().object();
    object["public_key"] = "not a key";
    const EndpointConfig broken(object);
    test::runTask(engine->connect(route({broken})));
    EXPECT_EQ(messageOf(*engine), "Exception: xray завершился при запуске — проверьте конфиг");
    const std::string xrayLog = readText(*engine->logsDir() + "/xray.log");
    EXPECT_NE(xrayLog.find("--- xray завершился с кодом "), std::string::npos) << xrayLog;
    // The attempt ended before sing-box had any output to log.
    EXPECT_FALSE(std::filesystem::exists(*engine->logsDir() + "/sing-box.log"));
  });
}

TEST_F(TunnelTest, SingboxWithoutTheRightToMakeTheInterfaceIsTriedTwice) {
  inClient([&] {
    // The real sing-box, started without CAP_NET_ADMIN.
    const std::string cores = support().file("cores-without-tun");
    std::filesystem::create_directories(cores);
    std::filesystem::create_symlink(world().coresDir + "/xray", cores + "/xray");
    std::filesystem::copy_file(world().coresDir + "/core-guard", cores + "/core-guard");
    std::filesystem::copy_file(world().coresDir + "/geoip.dat", cores + "/geoip.dat");
    writeText(cores + "/sing-box",
              "#!/bin/sh\nexec setpriv --bounding-set -net_admin --inh-caps -net_admin " +
                  world().coresDir + "/sing-box \"$@\"\n",
              0700);
    auto engine = makeEngine(cores);
    test::runTask(engine->connect(route({world().ws()})));
    const std::string message = messageOf(*engine);
    EXPECT_EQ(engine->status().state, VpnState::error);
    EXPECT_EQ(message.rfind("Exception: Не удалось создать сетевой адаптер VPN (", 0), 0u)
        << message;
    EXPECT_NE(message.find("). Переустановите пакет Zolvo VPN или выполните: sudo setcap "
                           "cap_net_admin,cap_net_bind_service,cap_net_raw+ep " +
                           cores + "/sing-box. Журнал: " + *engine->logsDir()),
              std::string::npos)
        << message;
    // The cause is the part after the last ": " of sing-box's last error line.
    const std::string cause =
        message.substr(message.find('(') + 1, message.find(')') - message.find('(') - 1);
    EXPECT_EQ(cause.find(": "), std::string::npos) << cause;
    EXPECT_FALSE(cause.empty());
    // The second attempt had a name of its own.
    EXPECT_TRUE(engine->interfaceName().starts_with("zolvovpn-"));
    EXPECT_NE(engine->interfaceName(), "zolvovpn-tun");
    EXPECT_LE(engine->interfaceName().size(), std::string("zolvovpn-99999").size());
    const std::string log = readText(*engine->logsDir() + "/sing-box.log");
    std::size_t endings = 0;
    for (auto at = log.find("--- sing-box завершился с кодом "); at != std::string::npos;
         at = log.find("--- sing-box завершился с кодом ", at + 1)) {
      ++endings;
    }
    EXPECT_EQ(endings, 2u) << log;
    // sing-box's own words, its colour codes around the level taken off.
    EXPECT_NE(log.find("\x1B["), std::string::npos) << log;
    EXPECT_NE(log.find(": " + cause + "\n"), std::string::npos) << log;
  });
}

}  // namespace
}  // namespace zolvo::tunnel
