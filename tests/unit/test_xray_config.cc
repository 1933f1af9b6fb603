#include "core/xray_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "config_fixtures.h"

namespace zolvo {
namespace {

using test::endpoint;
using test::routing;

TEST(XrayConfig, SingleRealityEndpointWithEveryRuleMatchesGolden) {
  EndpointConfig hop = endpoint("vless_reality", R"({
    "uuid": "65a0c139-0a5d-499e-8918-9d6943933612", "sni": "www.example.com",
    "public_key": "j2XGhQ7hr28wvmHxROaKVdcK9KVpL0NuFJ6PV0f86bg", "short_id": "0123abcd",
    "security": null})");
  RoutingSettings settings = routing(R"({
    "mode": "ru_direct",
    "direct_domains": ["regexp:.*\\.ru$", "geosite:category-ru", "", "domain:example.ru"],
    "direct_ips": ["geoip:ru", "10.0.0.0/8", ""],
    "proxy_domains": ["domain:blocked.example"],
    "block_domains": ["geosite:category-ads-all"], "block_ads": true,
    "bypass_apps": ["firefox"]})");

  EXPECT_EQ(buildXrayConfig(std::vector{hop}, settings, test::kLogin).dump(),
            test::golden("xray_single_reality.json"));
}

TEST(XrayConfig, CascadeChainsEachHopThroughThePreviousOne) {
  std::vector hops{test::realityHop(), test::wireguardHop(), test::wsHop()};
  EXPECT_EQ(buildXrayConfig(hops, routing(R"({"mode": "all"})"), test::kLogin).dump(),
            test::golden("xray_cascade.json"));
}

// One part of the document, selected by a JSON pointer, compared as compact JSON.
struct PartCase {
  const char* name;
  std::vector<EndpointConfig> hops;
  const char* routing;
  const char* pointer;
  const char* expected;
};

void PrintTo(const PartCase& c, std::ostream* os) {
  *os << c.name;
}

// Not a JSON pointer: the rules that follow the four every document starts with.
constexpr const char* kLaterRules = "later rules";

Json part(const Json& document, std::string_view pointer) {
  if (pointer != kLaterRules) return document.at(Json::json_pointer(std::string(pointer)));
  const Json& rules = document.at("routing").at("rules");
  return Json(rules.begin() + 4, rules.end());
}

class XrayConfigPart : public testing::TestWithParam<PartCase> {};

TEST_P(XrayConfigPart, MatchesExpectedJson) {
  const PartCase& c = GetParam();
  Json document = buildXrayConfig(c.hops, routing(c.routing), test::kLogin);
  EXPECT_EQ(part(document, c.pointer).dump(), Json::parse(c.expected).dump());
}

constexpr const char* kAll = R"({"mode": "all"})";

std::vector<PartCase> partCases() {
  EndpointConfig reality = endpoint("vless_reality", R"({"uuid": "u"})");
  return {
      {"RealityDefaultsAndFixedOutbounds", {reality}, kAll, "/outbounds", R"([
        {"tag": "proxy", "protocol": "vless",
         "settings": {"vnext": [{"address": "203.0.113.10", "port": 443,
                                 "users": [{"id": "u", "encryption": "none"}]}]},
         "streamSettings": {"network": "tcp", "security": "reality",
           "realitySettings": {"serverName": "", "fingerprint": "chrome", "publicKey": "",
                               "shortId": "", "spiderX": ""}}},
        {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}},
        {"tag": "block", "protocol": "blackhole"},
        {"tag": "dns-out", "protocol": "dns"}])"},
      {"RealityFlowIsKept",
       {endpoint("vless_reality", R"({"uuid": "u", "flow": "xtls-rprx-vision"})")},
       kAll,
       "/outbounds/0/settings/vnext/0/users/0",
       R"({"id": "u", "encryption": "none", "flow": "xtls-rprx-vision"})"},
      {"StoredEmptyTextsStayEmpty",
       {endpoint("vless_reality", R"({"fingerprint": "", "flow": "", "security": "reality"})")},
       kAll,
       "/outbounds/0/streamSettings/realitySettings",
       R"({"serverName": "", "fingerprint": "", "publicKey": "", "shortId": "", "spiderX": ""})"},
      {"WsAlwaysAsksForHttp11AndDropsFlow",
       {endpoint("vless_ws", R"({"uuid": "u", "alpn": "h2, http/1.1", "flow": "x", "sni": "s"})")},
       kAll,
       "/outbounds/0",
       R"({"tag": "proxy", "protocol": "vless",
           "settings": {"vnext": [{"address": "203.0.113.10", "port": 443,
                                   "users": [{"id": "u", "encryption": "none"}]}]},
           "streamSettings": {"network": "ws", "security": "tls",
             "tlsSettings": {"serverName": "s", "fingerprint": "chrome", "alpn": ["http/1.1"]},
             "wsSettings": {"path": "/"}}})"},
      {"WsWithRealitySecurity",
       {endpoint("vless_ws", R"({"security": "reality", "host": "h"})")},
       kAll,
       "/outbounds/0/streamSettings",
       R"({"network": "ws", "security": "reality",
           "realitySettings": {"serverName": "", "fingerprint": "chrome", "publicKey": "",
                               "shortId": "", "spiderX": ""},
           "wsSettings": {"path": "/", "host": "h"}})"},
      {"XhttpWithRealityGetsAutoMode",
       {endpoint("vless_xhttp", R"({"security": "reality", "host": "h.example"})")},
       kAll,
       "/outbounds/0/streamSettings",
       R"({"network": "xhttp", "security": "reality",
           "realitySettings": {"serverName": "", "fingerprint": "chrome", "publicKey": "",
                               "shortId": "", "spiderX": ""},
           "xhttpSettings": {"path": "/", "host": "h.example", "mode": "auto"}})"},
      {"XhttpWithTlsAndStoredMode",
       {endpoint("vless_xhttp",
                 R"({"security": "tls", "alpn": "h2", "path": "/p", "mode": "packet-up"})")},
       kAll,
       "/outbounds/0/streamSettings",
       R"({"network": "xhttp", "security": "tls",
           "tlsSettings": {"serverName": "", "fingerprint": "chrome", "alpn": ["h2"]},
           "xhttpSettings": {"path": "/p", "mode": "packet-up"}})"},
      {"RealityWithTlsSplitsAlpn",
       {endpoint("vless_reality", R"({"security": "tls", "alpn": " h2 , ,http/1.1 ,"})")},
       kAll,
       "/outbounds/0/streamSettings/tlsSettings",
       R"({"serverName": "", "fingerprint": "chrome", "alpn": ["h2", "http/1.1"]})"},
      {"TlsWithoutAlpnHasNoAlpnKey",
       {endpoint("vless_reality", R"({"security": "tls", "alpn": " , "})")},
       kAll,
       "/outbounds/0/streamSettings/tlsSettings",
       R"({"serverName": "", "fingerprint": "chrome"})"},
      {"OtherSecurityGetsNoSecuritySettings",
       {endpoint("vless_reality", R"({"security": "none"})")},
       kAll,
       "/outbounds/0/streamSettings",
       R"({"network": "tcp", "security": "none"})"},
      {"WireGuardDefaults",
       {endpoint("wireguard",
                 R"({"private_key": "k", "client_address": "10.0.0.2/32, fd00::2/128",
                     "server_public_key": "p", "preshared_key": ""})",
                 "198.51.100.9", 51820)},
       kAll,
       "/outbounds/0",
       R"({"tag": "proxy", "protocol": "wireguard",
           "settings": {"secretKey": "k", "address": ["10.0.0.2/32", "fd00::2/128"],
             "peers": [{"publicKey": "p", "endpoint": "198.51.100.9:51820",
                        "allowedIPs": ["0.0.0.0/0", "::/0"]}],
             "mtu": 1420}})"},
      {"WireGuardNullMtuAndIpv6Endpoint",
       {endpoint("wireguard", R"({"mtu": null, "preshared_key": "s"})", "2001:db8::1", 51820)},
       kAll,
       "/outbounds/0/settings",
       R"({"secretKey": "", "address": [],
           "peers": [{"publicKey": "", "preSharedKey": "s", "endpoint": "[2001:db8::1]:51820",
                      "allowedIPs": ["0.0.0.0/0", "::/0"]}],
           "mtu": 1420})"},
      {"WireGuardExitBehindVlessHop",
       {reality, endpoint("wireguard", R"({"mtu": 1280})", "198.51.100.9", 51820)},
       kAll,
       "/outbounds/0",
       R"({"tag": "proxy", "protocol": "wireguard",
           "settings": {"secretKey": "", "address": [],
             "peers": [{"publicKey": "", "endpoint": "198.51.100.9:51820",
                        "allowedIPs": ["0.0.0.0/0", "::/0"]}],
             "mtu": 1280},
           "streamSettings": {"sockopt": {"dialerProxy": "hop0"}}})"},
      {"VlessExitBehindWireGuardHop",
       {endpoint("wireguard"), endpoint("vless_ws", R"({"path": "/w"})")},
       kAll,
       "/outbounds/0/streamSettings",
       R"({"network": "ws", "security": "tls",
           "tlsSettings": {"serverName": "", "fingerprint": "chrome", "alpn": ["http/1.1"]},
           "wsSettings": {"path": "/w"},
           "sockopt": {"dialerProxy": "hop0"}})"},
      {"FirstHopOfCascadeIsNotChained",
       {reality, endpoint("wireguard"), reality},
       kAll,
       "/outbounds/1/streamSettings",
       R"({"network": "tcp", "security": "reality",
           "realitySettings": {"serverName": "", "fingerprint": "chrome", "publicKey": "",
                               "shortId": "", "spiderX": ""}})"},
      {"ModeAllDnsUsesOnlyTheRemoteResolver",
       {reality},
       R"({"mode": "all", "direct_domains": ["geosite:category-ru"], "direct_ips": ["10.0.0.0/8"]})",
       "/dns",
       R"({"tag": "dns-internal", "servers": ["1.1.1.1"], "queryStrategy": "UseIPv4"})"},
      {"ModeAllEndsAfterTheProxyRule",
       {reality},
       R"({"mode": "all", "proxy_domains": ["", "geosite:google"],
           "direct_domains": ["geosite:category-ru"], "direct_ips": ["10.0.0.0/8"]})",
       kLaterRules,
       R"([{"type": "field", "domain": ["geosite:google"], "outboundTag": "proxy"}])"},
      {"ModeListWithEmptyListsSendsTheRestDirect",
       {reality},
       R"({"mode": "list"})",
       "/routing/rules",
       R"([{"type": "field", "inboundTag": ["socks-in"], "port": "53", "outboundTag": "dns-out"},
           {"type": "field", "ip": ["77.88.8.8"], "outboundTag": "direct"},
           {"type": "field", "inboundTag": ["dns-internal"], "outboundTag": "proxy"},
           {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
           {"type": "field", "network": "tcp,udp", "outboundTag": "direct"}])"},
      {"ModeListStillAsksTheDirectResolver",
       {reality},
       R"({"mode": "list", "direct_domains": ["regexp:^a", "domain:b.ru"]})",
       "/dns/servers",
       R"([{"address": "77.88.8.8", "domains": ["domain:b.ru"], "skipFallback": true},
           "1.1.1.1"])"},
      {"RuDirectDnsLeavesOutRegexpDomains",
       {reality},
       R"({"mode": "ru_direct", "direct_domains": ["regexp:\\.ru$", "geosite:category-ru"]})",
       "/dns/servers/0/domains",
       R"(["geosite:category-ru"])"},
      {"RuDirectRuleKeepsRegexpDomains",
       {reality},
       R"({"mode": "ru_direct", "direct_domains": ["regexp:\\.ru$", "geosite:category-ru"]})",
       kLaterRules,
       R"([{"type": "field", "domain": ["regexp:\\.ru$", "geosite:category-ru"],
            "outboundTag": "direct"}])"},
      {"RuDirectWithEmptyListsAddsNoRule",
       {reality},
       R"({"mode": "ru_direct"})",
       kLaterRules,
       "[]"},
      {"RuDirectWithEmptyListsStillAsksTheDirectResolver",
       {reality},
       R"({"mode": "ru_direct"})",
       "/dns/servers",
       R"([{"address": "77.88.8.8", "domains": [], "skipFallback": true}, "1.1.1.1"])"},
      {"BlockListIgnoredWithoutBlockAds",
       {reality},
       R"({"mode": "all", "block_domains": ["geosite:category-ads-all"], "block_ads": false})",
       kLaterRules,
       "[]"},
      {"BlockRuleComesBeforeProxyRule",
       {reality},
       R"({"mode": "all", "block_domains": ["", "geosite:ads"], "block_ads": true,
           "proxy_domains": ["domain:p.example"]})",
       kLaterRules,
       R"([{"type": "field", "domain": ["geosite:ads"], "outboundTag": "block"},
           {"type": "field", "domain": ["domain:p.example"], "outboundTag": "proxy"}])"},
      {"ListOfOnlyEmptyOrBlankEntriesAddsNoRule",
       {reality},
       R"({"mode": "ru_direct", "block_domains": ["", " "], "block_ads": true,
           "proxy_domains": ["\t"], "direct_domains": ["", "\r\n"], "direct_ips": [" ", ""]})",
       kLaterRules,
       "[]"},
      {"BlankEntriesKeepTheRestOfTheirRule",
       {reality},
       R"({"mode": "ru_direct", "direct_domains": [" ", "domain:a.ru", ""],
           "direct_ips": ["", " 10.0.0.0/8"]})",
       kLaterRules,
       R"([{"type": "field", "domain": ["domain:a.ru"], "outboundTag": "direct"},
           {"type": "field", "ip": [" 10.0.0.0/8"], "outboundTag": "direct"}])"},
      {"EmptyOrBlankDomainsNeverReachTheDirectResolver",
       {reality},
       R"({"mode": "list", "direct_domains": ["", " ", "\t", "regexp:^a", "geosite:category-ru"]})",
       "/dns/servers/0/domains",
       R"(["geosite:category-ru"])"},
  };
}

INSTANTIATE_TEST_SUITE_P(Parts, XrayConfigPart, testing::ValuesIn(partCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XrayConfig, RefusesRoutesThatXrayCannotCarry) {
  const std::vector<std::vector<EndpointConfig>> routes = {
      {},
      {endpoint("openvpn")},
      {test::realityHop(), endpoint("openvpn"), test::wsHop()},
      {test::realityHop(), endpoint("openvpn")},
  };
  for (const auto& hops : routes) {
    try {
      buildXrayConfig(hops, routing(kAll), test::kLogin);
      ADD_FAILURE() << "a route of " << hops.size() << " hops was accepted";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.message(), "В конфиг Xray попадают только звенья VLESS/WireGuard");
      EXPECT_STREQ(error.what(),
                   "Invalid argument(s): В конфиг Xray попадают только звенья VLESS/WireGuard");
    }
  }
}

TEST(XrayConfig, OutboundRefusesOpenVpn) {
  try {
    detail::_outbound(endpoint("openvpn"), "proxy");
    ADD_FAILURE() << "an OpenVPN outbound was built";
  } catch (const ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Invalid argument(s): OpenVPN не обслуживается Xray");
  }
}

TEST(XrayConfig, ParameterOfWrongTypeFailsTheBuild) {
  struct TypeCase {
    const char* protocol;
    const char* params;
  };
  const TypeCase cases[] = {
      {"vless_reality", R"({"uuid": 5})"},
      {"vless_reality", R"({"security": true})"},
      {"vless_reality", R"({"sni": {"host": "a"}})"},
      {"vless_reality", R"({"security": "tls", "alpn": ["h2"]})"},
      {"vless_reality", R"({"flow": 1})"},
      {"vless_ws", R"({"path": 1})"},
      {"vless_xhttp", R"({"mode": false})"},
      {"wireguard", R"({"private_key": 1})"},
      {"wireguard", R"({"client_address": ["10.0.0.2/32"]})"},
      {"wireguard", R"({"mtu": "1420"})"},
      {"wireguard", R"({"mtu": 1420.5})"},
  };
  for (const TypeCase& c : cases) {
    EXPECT_THROW(
        buildXrayConfig(std::vector{endpoint(c.protocol, c.params)}, routing(kAll), test::kLogin),
        FormatError)
        << c.protocol << " " << c.params;
  }
}

TEST(XrayConfig, ParametersThatTheProtocolDoesNotReadMayHaveAnyType) {
  // WS never reads the ALPN text or the flow; Reality over TCP never reads the path.
  EXPECT_NO_THROW(buildXrayConfig(std::vector{endpoint("vless_ws", R"({"alpn": 1, "flow": []})")},
                                  routing(kAll), test::kLogin));
  EXPECT_NO_THROW(
      buildXrayConfig(std::vector{endpoint("vless_reality", R"({"path": 1, "host": {}})")},
                      routing(kAll), test::kLogin));
}

}  // namespace
}  // namespace zolvo
