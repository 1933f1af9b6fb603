// The probes against HTTP servers of the test's own on 127.0.0.1, and the report texts.

#include <gtest/gtest.h>

#include "platform/diagnostics.h"
#include "support/local_server.h"
#include "support/run_task.h"

namespace zolvo {
namespace {

TEST(HttpProbe, CountsEveryStatusBelow500AsPassing) {
  test::LocalServer server;
  for (int status : {204, 404, 502}) {
    server.handle("/s" + std::to_string(status),
                  [status](SoupServerMessage* message) { test::respond(message, status, ""); });
  }
  for (int status : {204, 404, 502}) {
    Probe probe = test::runTask(httpProbe(server.url("/s" + std::to_string(status))));
    EXPECT_EQ(probe.ok, status < 500) << status;
    EXPECT_EQ(probe.detail, "HTTP " + std::to_string(status));
    EXPECT_GE(probe.elapsedMs, 0);
  }
}

TEST(HttpProbe, AFailureShowsItsShortText) {
  test::LocalServer server;
  const std::string url = server.url("/generate_204");
  // A proxy port where nothing listens.
  Probe probe = test::runTask(httpProbe(url, LocalProxy{.port = 9, .login = {}}));
  EXPECT_FALSE(probe.ok);
  EXPECT_FALSE(probe.detail.empty());
  EXPECT_EQ(probe.detail.find("Exception: "), std::string::npos);
  EXPECT_EQ(probe.text().rfind("ОШИБКА (", 0), 0u) << probe.text();
}

TEST(ExternalIp, IsTheTrimmedBodyOrWhyItFailed) {
  test::LocalServer server;
  server.handle("/ip",
                [](SoupServerMessage* message) { test::respond(message, 200, "  203.0.113.9\n"); });
  server.handle("/bad", [](SoupServerMessage* message) { test::respond(message, 200, "\xFF"); });
  EXPECT_EQ(test::runTask(externalIp(server.url("/ip"))), "203.0.113.9");
  EXPECT_EQ(test::runTask(externalIp(server.url("/bad"))).rfind("не удалось (", 0), 0u);
  const std::string down =
      test::runTask(externalIp(server.url("/ip"), LocalProxy{.port = 9, .login = {}}));
  EXPECT_EQ(down.rfind("не удалось (", 0), 0u) << down;
  EXPECT_EQ(down.back(), ')');
}

TEST(DnsProbe, ShowsTheFirstAddress) {
  Probe probe = test::runTask(dnsProbe("localhost"));
  EXPECT_TRUE(probe.ok);
  EXPECT_TRUE(probe.detail == "localhost → 127.0.0.1" || probe.detail == "localhost → ::1")
      << probe.detail;
}

TEST(ProbeText, ShowsVerdictTimeAndDetail) {
  EXPECT_EQ((Probe{true, "HTTP 204", 143}).text(), "OK (143 мс) — HTTP 204");
  EXPECT_EQ((Probe{false, "x", 0}).text(), "ОШИБКА (0 мс) — x");
}

TEST(Short, DropsTheFirstPrefixAndCutsAt200Characters) {
  auto shortOf = [](const std::string& text) {
    return _short(std::make_exception_ptr(AppException(text)));
  };
  EXPECT_EQ(shortOf("нет связи"), "нет связи");
  EXPECT_EQ(shortOf("a Exception: b"), "a Exception: b");
  std::string longText;
  for (int i = 0; i < 201; ++i) longText += "ы";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "ы";
  EXPECT_EQ(shortOf(longText), cut + "…");
  std::string exact(200, 'a');
  EXPECT_EQ(shortOf(exact), exact);
}

TEST(DescribeHops, ListsEachHopOnItsOwnLine) {
  std::vector<EndpointConfig> hops{
      EndpointConfig(Json{{"id", 1},
                          {"protocol", "vless_reality"},
                          {"name", "Вход"},
                          {"address", "198.51.100.1"},
                          {"port", 443},
                          {"network", "tcp"},
                          {"security", "reality"},
                          {"sni", "example.org"},
                          {"uuid", "0b8f2e3c-1a2b-4c5d-8e9f-001122334455"}}),
      EndpointConfig(Json{{"id", 2},
                          {"protocol", "wireguard"},
                          {"name", "Выход"},
                          {"address", "198.51.100.2"},
                          {"port", 51820},
                          {"private_key", "secret"}}),
  };
  const std::string text = describeHops(hops);
  EXPECT_EQ(text, "Вход — " + std::string(label(VpnProtocol::vlessReality)) +
                      ", 198.51.100.1:443, tcp/reality, SNI example.org\n  → Выход — " +
                      std::string(label(VpnProtocol::wireguard)) + ", 198.51.100.2:51820");
}

TEST(Interfaces, LeavesOutLoopback) {
  const std::string text = interfaces();
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("lo:"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolvo
