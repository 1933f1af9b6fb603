// What the kill switch's block lets out for a route, and how the helper is told.
#include "platform/kill_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config_fixtures.h"
#include "models/errors.h"
#include "platform/core_gate.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace zolvo {
namespace {

const std::vector<std::string> kBoth = {"tcp", "udp"};

EndpointConfig openvpn(std::string text) {
  return test::endpoint("openvpn", Json{{"ovpn", std::move(text)}}.dump(), "192.0.2.50", 1194);
}

ConnectRequest request(std::vector<EndpointConfig> hops, RoutingMode mode = RoutingMode::all) {
  ConnectRequest made;
  made.hops = std::move(hops);
  made.routing.mode = mode;
  return made;
}

TEST(KillSwitch, OnlyTheFirstServerOfTheRouteIsLetOut) {
  const std::vector<RouteServer> first = {{"198.51.100.1", 443, kBoth}};
  EXPECT_EQ(routeServers(request({test::realityHop()})), first);
  EXPECT_EQ(routeServers(request({test::realityHop(), test::xhttpHop()})), first);
  EXPECT_EQ(routeServers(request({test::realityHop(), openvpn("remote 192.0.2.9 1194\n")})), first);
  EXPECT_EQ(routeServers(request({test::wsHop()})),
            (std::vector<RouteServer>{{"exit.example", 443, kBoth}}));
}

TEST(KillSwitch, OpenVpnAloneLetsOutItsRemotesAndProxies) {
  struct Case {
    std::string text;
    std::vector<RouteServer> servers;
  };
  const std::vector<Case> cases = {
      {"client\nremote 192.0.2.1\n", {{"192.0.2.1", 1194, {"udp"}}}},
      {"remote vpn.example 443 tcp-client\nremote 192.0.2.2\nport 1195\nproto tcp\n",
       {{"vpn.example", 443, {"tcp"}}, {"192.0.2.2", 1195, {"tcp"}}}},
      {"remote 192.0.2.3 53 udp4\n  remote   192.0.2.4   8080   tcp6-client\n",
       {{"192.0.2.3", 53, {"udp"}}, {"192.0.2.4", 8080, {"tcp"}}}},
      // As OpenVPN reads them: a connection block's own settings, nothing of an inline block.
      {"proto tcp\n<connection>\nremote 192.0.2.11 443\nproto udp\n</connection>\n"
       "<ca>\nremote 192.0.2.12\n</ca>\n",
       {{"192.0.2.11", 443, {"udp"}}}},
      {"remote 192.0.2.5 443\nhttp-proxy 192.0.2.9 3128\nsocks-proxy 192.0.2.10\n",
       {{"192.0.2.9", 3128, {"tcp"}}, {"192.0.2.10", 1080, {"tcp"}}, {"192.0.2.5", 443, {"udp"}}}},
      // A port OpenVPN would not take is no server; without any, the endpoint's own.
      {"remote 192.0.2.6 70000\nremote 192.0.2.7 -1\n", {{"192.0.2.50", 1194, kBoth}}},
      {"", {{"192.0.2.50", 1194, kBoth}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routeServers(request({openvpn(c.text)})), c.servers) << c.text;
  }
}

TEST(KillSwitch, OnlyAnOpenVpnRouteInRuDirectSendsNetworksAround) {
  ConnectRequest made = request({openvpn("remote 192.0.2.1\n")}, RoutingMode::ruDirect);
  made.directCidrs = {"5.0.0.0/8", "not a network", "10.1.0.0/33"};
  made.routing.directIps = {"geoip:ru", "192.0.2.0/24", "2001:db8::/32"};
  EXPECT_EQ(routeDirectNetworks(made), (std::vector<std::string>{"5.0.0.0/8", "192.0.2.0/24"}));
  made.routing.mode = RoutingMode::all;
  EXPECT_TRUE(routeDirectNetworks(made).empty());
  ConnectRequest xray = request({test::realityHop()}, RoutingMode::ruDirect);
  xray.routing.directIps = {"192.0.2.0/24"};
  EXPECT_TRUE(routeDirectNetworks(xray).empty());
}

TEST(KillSwitch, OpenVpnNamesItsInterfaceWhenItOpensIt) {
  EXPECT_EQ(openVpnDevice("2027-01-03 11:00:00 TUN/TAP device tun0 opened"), "tun0");
  EXPECT_EQ(openVpnDevice("DCO device tun3 opened"), "tun3");
  EXPECT_EQ(openVpnDevice("net_iface_up: set tun0 up"), std::nullopt);
}

TEST(KillSwitch, TheHelperIsToldTheShapeAsOptions) {
  EXPECT_EQ(blockArguments({}), (std::vector<std::string>{"set", "--mark", "31350"}));
  const BlockShape shape{.interfaceName = "zolvovpn-tun",
                         .servers = {{"192.0.2.1", 443, kBoth}, {"2001:db8::1", 51820, {"udp"}}},
                         .directNetworks = {"5.0.0.0/8"},
                         .allowLan = true};
  EXPECT_EQ(
      blockArguments(shape),
      (std::vector<std::string>{"set", "--mark", "31350", "--interface", "zolvovpn-tun", "--lan",
                                "--server", "tcp,192.0.2.1,443", "--server", "udp,192.0.2.1,443",
                                "--server", "udp,2001:db8::1,51820", "--direct", "5.0.0.0/8"}));
}

// Stand-ins for the helper, started through the real guard, that answer as it does when it
// fails: what the user reads.
TEST(KillSwitch, AFailingHelperIsToldInTheUsersWords) {
  test::TempDir cores;
  // A copy, not a link: the guard starts the helper from the folder it runs from.
  std::filesystem::copy_file(CORE_GUARD, cores.file("core-guard"));
  const std::string advice =
      ". Переустановите пакет Zolvo VPN или выключите «Блокировать интернет без VPN» в "
      "настройках маршрутизации";
  KillSwitch killSwitch(cores.path());
  auto failure = [&](auto task) -> std::string {
    try {
      test::runTask(std::move(task));
    } catch (const AppException& e) {
      return e.message();
    }
    return "";
  };
  EXPECT_EQ(
      failure(killSwitch.set({})).rfind("Не удалось включить блокировку интернета без VPN: ", 0),
      0u);
  EXPECT_TRUE(failure(killSwitch.set({})).ends_with(advice));

  auto standIn = [&](const std::string& script) {
    const std::string path = cores.file("kill-switch");
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  standIn("echo 'kill-switch: nftables: Operation not permitted' >&2; exit 1");
  EXPECT_EQ(failure(killSwitch.set({})),
            "Не удалось включить блокировку интернета без VPN: kill-switch: nftables: Operation "
            "not permitted" +
                advice);
  EXPECT_EQ(failure(killSwitch.lift()),
            "Не удалось снять блокировку интернета: kill-switch: nftables: Operation not "
            "permitted");
  // Refused, by the gate or by the helper itself: the gate's text, whatever was asked.
  standIn("echo 'kill-switch: this user is not allowed to use the VPN' >&2; exit 77");
  EXPECT_EQ(failure(killSwitch.set({})), gateRefusedText());
  EXPECT_EQ(failure(killSwitch.lift()), gateRefusedText());
  standIn("echo on");
  EXPECT_TRUE(test::runTask(killSwitch.inPlace()));
  standIn("echo off");
  EXPECT_FALSE(test::runTask(killSwitch.inPlace()));
}

}  // namespace
}  // namespace zolvo
