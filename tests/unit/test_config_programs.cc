// The documents the builders produce, checked by the real Xray and sing-box. Neither check
// opens a port or a network interface.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_fixtures.h"
#include "core/singbox_config.h"
#include "core/xray_config.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace zolvo {
namespace {

using test::endpoint;
using test::routing;

// Answers the path of the program `name` in the cores directory, or empty when there is none.
std::string core(const std::string& name) {
  std::string dir = ZOLVO_CORES_DIR;
  if (dir.empty()) return "";
  std::string path = dir + "/" + name;
  return g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE) ? path : "";
}

#define REQUIRE_CORE(path, name)                                                          \
  const std::string path = core(name);                                                    \
  if (path.empty()) {                                                                     \
    GTEST_SKIP() << name << " not found: configure with -DZOLVO_CORES_DIR=<dir> holding " \
                 << "the cores that tools/cores/build-cores.sh installs";                 \
  }

test::ProgramResult xrayTest(const std::string& xray, const Json& document) {
  test::TempDir dir;
  std::string file = dir.write("xray.json", document.dump(), 0600);
  return test::runProgram({xray, "run", "-test", "-c", file},
                          {"XRAY_LOCATION_ASSET=" + std::string(ZOLVO_CORES_DIR)});
}

struct XrayCase {
  const char* name;
  std::vector<EndpointConfig> hops;
  const char* routing;
};

constexpr const char* kRuDirect = R"({"mode": "ru_direct",
  "direct_domains": ["regexp:\\.ru$", "geosite:category-ru", "domain:example.ru", "yandex.ru"],
  "direct_ips": ["geoip:ru", "10.0.0.0/8", "5.8.0.0/16"],
  "proxy_domains": ["domain:blocked.example", "full:www.blocked.example"]})";

std::vector<XrayCase> xrayCases() {
  EndpointConfig realityOverTls = endpoint("vless_reality", R"({"uuid":
      "65a0c139-0a5d-499e-8918-9d6943933612", "security": "tls", "sni": "t.example",
      "alpn": "h2, http/1.1"})");
  EndpointConfig plainWs = endpoint("vless_ws", R"({"uuid":
      "32c112d2-0188-4d8b-9c0d-8338ed94b261", "security": "none"})");
  return {
      {"Reality", {test::realityHop()}, kRuDirect},
      {"RealityOverTls", {realityOverTls}, kRuDirect},
      {"Xhttp", {test::xhttpHop()}, kRuDirect},
      {"Ws", {test::wsHop()}, kRuDirect},
      {"WsWithoutSecurity", {plainWs}, kRuDirect},
      {"WireGuard", {test::wireguardHop()}, kRuDirect},
      {"ModeAll",
       {test::realityHop()},
       R"({"mode": "all", "proxy_domains": ["geosite:vk", "domain:google.com"]})"},
      {"ModeList",
       {test::realityHop()},
       R"({"mode": "list", "proxy_domains": ["geosite:vk", "domain:google.com"],
         "direct_domains": ["domain:example.ru"]})"},
      {"ModeListWithEmptyLists", {test::realityHop()}, R"({"mode": "list"})"},
      {"RuDirectWithEmptyLists", {test::realityHop()}, R"({"mode": "ru_direct"})"},
      {"ListsWithEmptyEntries",
       {test::realityHop()},
       R"({"mode": "ru_direct", "direct_domains": ["", "domain:example.ru"],
           "direct_ips": ["", "10.0.0.0/8"], "proxy_domains": [""], "block_domains": [""],
           "block_ads": true})"},
      {"AdBlocking",
       {test::realityHop()},
       R"({"mode": "ru_direct", "block_ads": true, "block_domains":
           ["geosite:category-ads-all", "domain:ads.example", "regexp:^ad\\d+\\."]})"},
      {"CascadeVlessWireGuardVless",
       {test::realityHop(), test::wireguardHop(), test::wsHop()},
       kRuDirect},
      {"CascadeWireGuardVlessWireGuard",
       {test::wireguardHop(), test::xhttpHop(), test::wireguardHop()},
       R"({"mode": "all"})"},
  };
}

void PrintTo(const XrayCase& c, std::ostream* os) {
  *os << c.name;
}

class XrayAcceptsDocument : public testing::TestWithParam<XrayCase> {};

TEST_P(XrayAcceptsDocument, RunTestPasses) {
  REQUIRE_CORE(xray, "xray");
  const XrayCase& c = GetParam();
  test::ProgramResult result =
      xrayTest(xray, buildXrayConfig(c.hops, routing(c.routing), test::kLogin));
  EXPECT_TRUE(result.exitedNormally && result.exitCode == 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Documents, XrayAcceptsDocument, testing::ValuesIn(xrayCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Proves that the check above looks at the outbounds and the rules, not just the syntax.
TEST(XrayRejects, DocumentsItCannotRun) {
  REQUIRE_CORE(xray, "xray");
  Json good = buildXrayConfig(std::vector{test::realityHop()}, routing(kRuDirect), test::kLogin);
  Json badKey = good;
  badKey["outbounds"][0]["streamSettings"]["realitySettings"]["publicKey"] = "short";
  Json badGeo = good;
  badGeo["routing"]["rules"][3]["ip"] = Json::array({"geoip:no-such-list"});
  // The builder leaves out rules whose lists would be empty and chains through "dialerProxy"
  // because the core refuses both of these.
  Json emptyRule = good;
  emptyRule["routing"]["rules"].push_back(
      {{"type", "field"}, {"domain", Json::array()}, {"outboundTag", "block"}});
  Json proxySettings = good;
  proxySettings["outbounds"][0]["proxySettings"] = {{"tag", "direct"}};
  for (const Json& document : {badKey, badGeo, emptyRule, proxySettings}) {
    test::ProgramResult result = xrayTest(xray, document);
    EXPECT_FALSE(result.exitedNormally && result.exitCode == 0) << result.output;
  }
}

TEST(SingboxCheck, AcceptsTheTunDocumentAndRejectsABrokenOne) {
  REQUIRE_CORE(singbox, "sing-box");
  test::TempDir dir;
  for (const char* name : {"zolvovpn-tun", "zolvovpn-40213"}) {
    std::string file = dir.write("singbox.json", singboxConfig(name, test::kLogin).dump());
    test::ProgramResult result = test::runProgram({singbox, "check", "-c", file});
    EXPECT_TRUE(result.exitedNormally && result.exitCode == 0) << name << ": " << result.output;
  }
  Json broken = singboxConfig("zolvovpn-tun", test::kLogin);
  broken["route"]["rules"][0]["action"] = "no-such-action";
  std::string file = dir.write("broken.json", broken.dump());
  test::ProgramResult result = test::runProgram({singbox, "check", "-c", file});
  EXPECT_FALSE(result.exitedNormally && result.exitCode == 0) << result.output;
}

}  // namespace
}  // namespace zolvo
