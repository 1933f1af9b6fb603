#include "core/openvpn_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config_fixtures.h"

namespace zolvo {
namespace {

using test::endpoint;
using test::routing;

constexpr const char* kPasswordFile = "/run/zolvo/management.pw";
constexpr const char* kSocksAuthFile = "/run/zolvo/socks.txt";
constexpr const char* kMarker = "# --- добавлено клиентом ---\n";

EndpointConfig openVpnExit(const std::string& ovpn) {
  return endpoint("openvpn", Json{{"ovpn", ovpn}}.dump(), "vpn.example", 1194);
}

TEST(BuildOvpn, SingleOpenVpnEndpointGetsOnlyTheManagementLine) {
  OvpnConfig config =
      buildOvpn({}, openVpnExit("client\nremote vpn.example 1194\n"), routing(R"({"mode": "all"})"),
                {"10.0.0.0/8"}, false, kPasswordFile);
  EXPECT_EQ(config.text,
            "client\nremote vpn.example 1194\n"
            "\n# --- добавлено клиентом ---\n"
            "management 127.0.0.1 17505 \"/run/zolvo/management.pw\"\n"
            "management-client\n"
            "verb 3\n");
  EXPECT_TRUE(config.droppedDirectives.empty());
}

TEST(BuildOvpn, RouteThroughXrayWithDirectNetworks) {
  RoutingSettings settings = routing(R"({"mode": "ru_direct", "direct_ips":
      ["geoip:ru", "10.0.0.0/8", "192.168.1.0/33", "172.16.0.0/12"]})");
  OvpnConfig config = buildOvpn({test::realityHop("198.51.100.1").address}, openVpnExit("client"),
                                settings, {"5.8.0.0/16", "not a network", "77.88.0.0/18"}, true,
                                kPasswordFile, kSocksAuthFile);
  EXPECT_EQ(config.text,
            "client\n"
            "# --- добавлено клиентом ---\n"
            "management 127.0.0.1 17505 \"/run/zolvo/management.pw\"\n"
            "management-client\n"
            "proto tcp-client\n"
            "socks-proxy 127.0.0.1 10808 \"/run/zolvo/socks.txt\"\n"
            "route 198.51.100.1 255.255.255.255 net_gateway\n"
            "route 5.8.0.0 255.255.0.0 net_gateway\n"
            "route 77.88.0.0 255.255.192.0 net_gateway\n"
            "route 10.0.0.0 255.0.0.0 net_gateway\n"
            "route 172.16.0.0 255.240.0.0 net_gateway\n"
            "verb 3\n");
}

TEST(BuildOvpn, ModesOtherThanRuDirectAddNoNetworkRoutes) {
  for (const char* mode : {"list", "all"}) {
    RoutingSettings settings = routing(Json{{"mode", mode}, {"direct_ips", {"10.0.0.0/8"}}}.dump());
    OvpnConfig config = buildOvpn({"vless.example"}, openVpnExit(""), settings, {"5.8.0.0/16"},
                                  true, kPasswordFile, kSocksAuthFile);
    EXPECT_EQ(config.text,
              "\n# --- добавлено клиентом ---\n"
              "management 127.0.0.1 17505 \"/run/zolvo/management.pw\"\n"
              "management-client\n"
              "proto tcp-client\n"
              "socks-proxy 127.0.0.1 10808 \"/run/zolvo/socks.txt\"\n"
              "route vless.example 255.255.255.255 net_gateway\n"
              "verb 3\n")
        << mode;
  }
}

TEST(BuildOvpn, EndpointWithoutOvpnYieldsTheBlockAlone) {
  OvpnConfig config = buildOvpn({}, endpoint("openvpn"), routing("{}"), {}, false, kPasswordFile);
  EXPECT_EQ(config.text, std::string("\n") + kMarker +
                             "management 127.0.0.1 17505 \"/run/zolvo/management.pw\"\n"
                             "management-client\nverb 3\n");
}

TEST(BuildOvpn, OvpnOfWrongTypeFails) {
  EXPECT_THROW(buildOvpn({}, endpoint("openvpn", R"({"ovpn": ["client"]})"), routing("{}"), {},
                         false, kPasswordFile),
               FormatError);
}

TEST(BuildOvpn, BypassHostThatWouldAddToTheLineIsLeftOut) {
  OvpnConfig config =
      buildOvpn({"1.2.3.4\nup /bin/sh", "a b", "", "\"q\"", "2001:db8::1"}, openVpnExit(""),
                routing("{}"), {}, true, kPasswordFile, kSocksAuthFile);
  EXPECT_EQ(config.text.find("up /bin/sh"), std::string::npos);
  EXPECT_EQ(config.text.find("route a"), std::string::npos);
  EXPECT_EQ(config.text.find("route \""), std::string::npos);
  EXPECT_NE(config.text.find("route 2001:db8::1 255.255.255.255 net_gateway\n"), std::string::npos);
}

TEST(BuildOvpn, PasswordFilePathIsOneQuotedParameter) {
  OvpnConfig config =
      buildOvpn({}, openVpnExit(""), routing("{}"), {}, false, "/home/a b/\"x\"\\y.pw");
  EXPECT_NE(config.text.find("management 127.0.0.1 17505 \"/home/a b/\\\"x\\\"\\\\y.pw\"\n"),
            std::string::npos);
  for (std::string path : {std::string("/tmp/a\nup /bin/sh"), std::string("/tmp/a\0b", 8),
                           "/" + std::string(240, 'p')}) {
    EXPECT_THROW(buildOvpn({}, openVpnExit(""), routing("{}"), {}, false, path), ArgumentError);
    EXPECT_THROW(buildOvpn({}, openVpnExit(""), routing("{}"), {}, true, kPasswordFile, path),
                 ArgumentError);
  }
  // Through Xray the login file is needed.
  EXPECT_THROW(buildOvpn({}, openVpnExit(""), routing("{}"), {}, true, kPasswordFile),
               ArgumentError);
}

struct CidrCase {
  const char* text;
  bool isCidr;
  std::optional<std::string> route;
};

TEST(BuildOvpn, NetworkTestAndRouteConversion) {
  const CidrCase cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0 255.0.0.0"},
      {"10.1.2.3/8", true, "10.1.2.3 255.0.0.0"},
      {"1.2.3.4/32", true, "1.2.3.4 255.255.255.255"},
      {"0.0.0.0/0", true, "0.0.0.0 0.0.0.0"},
      {"172.16.0.0/12", true, "172.16.0.0 255.240.0.0"},
      {"192.168.1.128/25", true, "192.168.1.128 255.255.255.128"},
      {"300.400.500.600/1", true, "300.400.500.600 128.0.0.0"},
      {"10.0.0.0/008", true, "10.0.0.0 255.0.0.0"},
      {"192.168.1.0/33", true, std::nullopt},
      {"10.0.0.0/99999999999999999999", true, std::nullopt},
      {"geoip:ru", false, std::nullopt},
      {"10.0.0.0", false, std::nullopt},
      {"10.0.0/8", false, std::nullopt},
      {"1.2.3.4.5/8", false, std::nullopt},
      {"10.0.0.0/", false, std::nullopt},
      {"/8", false, std::nullopt},
      {"10.0.0.0/-1", false, std::nullopt},
      {"10.0.0.0/+8", false, std::nullopt},
      {" 10.0.0.0/8", false, std::nullopt},
      {"10.0.0.0/8 ", false, std::nullopt},
      {"10.0.0.0/8\n", false, std::nullopt},
      {"10.0.0.0/8/8", false, std::nullopt},
      {"a.b.c.d/8", false, std::nullopt},
      {"\xD9\xA1.2.3.4/8", false, std::nullopt},  // an Arabic-Indic digit one
      {"", false, std::nullopt},
  };
  for (const CidrCase& c : cases) {
    EXPECT_EQ(detail::_isCidr(c.text), c.isCidr) << c.text;
    EXPECT_EQ(detail::_cidrToRoute(c.text), c.route) << c.text;
  }
}

// The service's text as it reaches OpenVPN: everything before the client's block.
struct Cleaned {
  std::string text;
  std::vector<std::string> dropped;
};

Cleaned clean(const std::string& ovpn) {
  OvpnConfig config = buildOvpn({}, openVpnExit(ovpn), routing("{}"), {}, false, kPasswordFile);
  const std::string block = std::string("\n") + kMarker +
                            "management 127.0.0.1 17505 \"/run/zolvo/management.pw\"\n"
                            "management-client\nverb 3\n";
  EXPECT_TRUE(config.text.ends_with(block));
  return {config.text.substr(0, config.text.size() - block.size()), config.droppedDirectives};
}

constexpr const char* kCa =
    "<ca>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUup\n"
    "up /bin/sh\n"
    "-----END CERTIFICATE-----\n"
    "</ca>\n";

TEST(BuildOvpn, SafeServiceTextIsKeptByteForByte) {
  const std::string ovpn = std::string(
                               "# service profile\r\n"
                               "client\r\n"
                               "dev tun\n"
                               "proto udp\n"
                               "remote up.example 1194 udp\n"
                               "; up /bin/sh\n"
                               "   # down /bin/sh\n"
                               "\n"
                               "resolv-retry infinite\n"
                               "nobind\n"
                               "persist-key\n"
                               "remote-cert-tls server\n"
                               "setenv CLIENT_CERT 0\n"
                               "setenv opt block-outside-dns\n"
                               "up-restart\n"
                               "down-pre\n"
                               "status-version 2\n"
                               "auth-user-pass\n"
                               "http-proxy proxy.example 8080 auto\n"
                               "http-proxy proxy.example 8080\n"
                               "socks-proxy proxy.example 1080\n"
                               "socks-proxy proxy.example 1080 stdin\n"
                               "dev tun7\n"
                               "Up /bin/sh\n"
                               "key-direction 1\n") +
                           kCa +
                           "<tls-auth>\n"
                           "6acef03f62675b4b1bbd03e53b187727\n"
                           "</tls-auth>\n"
                           "<auth-user-pass>\n"
                           "user\n"
                           "secret\n"
                           "  </auth-user-pass>\n"
                           "<connection>\n"
                           "remote a.example 1194\n"
                           "</connection>\n"
                           "verb 3";
  Cleaned cleaned = clean(ovpn);
  EXPECT_EQ(cleaned.text, ovpn);
  EXPECT_TRUE(cleaned.dropped.empty());
}

struct DropCase {
  const char* line;
  const char* reported;  // after "строка 2: "
};

TEST(BuildOvpn, DirectivesThatMustNotRunAsRootAreBlanked) {
  const DropCase cases[] = {
      {"up /bin/sh", "up"},
      {"--down /tmp/x", "down"},
      {"  \tup /bin/sh", "up"},
      {"\"up\" /bin/sh", "up"},
      {"'route-up' /bin/sh", "route-up"},
      {"up", "up"},
      {"script-security 2", "script-security"},
      {"route-pre-down /x", "route-pre-down"},
      {"ipchange /x", "ipchange"},
      {"iproute /x", "iproute"},
      {"client-connect /x", "client-connect"},
      {"client-disconnect /x", "client-disconnect"},
      {"learn-address /x", "learn-address"},
      {"auth-user-pass-verify /x via-env", "auth-user-pass-verify"},
      {"tls-verify /x", "tls-verify"},
      {"tls-crypt-v2-verify /x", "tls-crypt-v2-verify"},
      {"plugin /usr/lib/x.so", "plugin"},
      {"dns-updown /x", "dns-updown"},
      {"engine dynamic", "engine"},
      {"providers legacy default", "providers"},
      {"pkcs11-providers /x.so", "pkcs11-providers"},
      {"config /etc/other.conf", "config"},
      {"management 0.0.0.0 7505", "management"},
      {"management-hold", "management-hold"},
      {"management-query-passwords", "management-query-passwords"},
      {"--management-client-user root", "management-client-user"},
      {"log /etc/passwd", "log"},
      {"log-append /etc/passwd", "log-append"},
      {"status /etc/passwd 10", "status"},
      {"writepid /etc/passwd", "writepid"},
      {"replay-persist /etc/passwd", "replay-persist"},
      {"genkey secret /etc/passwd", "genkey"},
      {"tls-export-cert /etc", "tls-export-cert"},
      {"ifconfig-pool-persist /etc/passwd", "ifconfig-pool-persist"},
      {"dev-node /dev/watchdog", "dev-node"},
      {"daemon", "daemon"},
      {"syslog", "syslog"},
      {"inetd", "inetd"},
      {"setenv opt up /bin/sh", "setenv opt up"},
      {"setenv opt setenv opt down /x", "setenv opt setenv opt down"},
      {"auth-user-pass /etc/shadow", "auth-user-pass"},
      {"http-proxy-user-pass /root/creds", "http-proxy-user-pass"},
      {"askpass /root/key-passphrase", "askpass"},
      {"mktun", "mktun"},
      {"--rmtun", "rmtun"},
      {"test-crypto", "test-crypto"},
      {"show-ciphers", "show-ciphers"},
      {"--show-tls", "show-tls"},
      {"show-gateway", "show-gateway"},
      {"setenv opt show-digests", "setenv opt show-digests"},
      {"help", "help"},
      {"u\\p /bin/sh", "строка не разбирается"},
      {"remote \"a.example 1194", "строка не разбирается"},
      {"remote 'a.example 1194", "строка не разбирается"},
      {"remote a.example 1194\\", "строка не разбирается"},
  };
  for (const DropCase& c : cases) {
    Cleaned cleaned = clean(std::string("client\n") + c.line + "\nremote a.example 1194\n");
    EXPECT_EQ(cleaned.text, "client\n\nremote a.example 1194\n") << c.line;
    EXPECT_EQ(cleaned.dropped, std::vector<std::string>{std::string("строка 2: ") + c.reported})
        << c.line;
  }
}

struct BlockCase {
  const char* name;
  std::string ovpn;
  std::string expected;
  std::vector<std::string> dropped;
};

TEST(BuildOvpn, InlineBlocksAreReadAsOpenVpnReadsThem) {
  const std::string longLine(255, 'A');
  const BlockCase cases[] = {
      {"ForbiddenBlockGoesWhole",
       "client\n<plugin>\n/usr/lib/x.so\n</plugin>\nverb 3\n",
       "client\n\n\n\nverb 3\n",
       {"строка 2: <plugin>"}},
      {"UnclosedBlockWouldSwallowTheClientBlock",
       "client\n<ca>\nAAAA\n</cert>\n",
       "client\n\n\n\n",
       {"строка 2: <ca> без </ca>"}},
      {"UnclosedBlockOnTheLastLine", "client\n<ca>", "client\n", {"строка 2: <ca> без </ca>"}},
      {"CommentAfterTheTagStillOpensTheBlock",
       "<ca> # inline\nup /bin/sh\n</ca>\n",
       "<ca> # inline\nup /bin/sh\n</ca>\n",
       {}},
      {"DashesBeforeTheTagStillOpenTheBlock",
       "--<ca>\nup /bin/sh\n</ca>\n",
       "--<ca>\nup /bin/sh\n</ca>\n",
       {}},
      {"TagWithParameterIsNoBlock",
       "<ca> x\nup /bin/sh\nverb 3\n",
       "<ca> x\n\nverb 3\n",
       {"строка 2: up"}},
      {"TextAfterTheCloseTagIsIgnoredLikeOpenVpnDoes",
       "<ca>\nAAAA\n</ca> up /bin/sh\nup /bin/sh\n",
       "<ca>\nAAAA\n</ca> up /bin/sh\n\n",
       {"строка 4: up"}},
      {"ConnectionBlockHoldsDirectives",
       "<connection>\nremote a 1194\nup /bin/sh\nmktun\nsocks-proxy p 1080 /creds\n"
       "</connection>\n",
       "<connection>\nremote a 1194\n\n\n\"socks-proxy\" \"p\" \"1080\"\n</connection>\n",
       {"строка 3: up", "строка 4: mktun", "строка 5: socks-proxy (файл учётных данных)"}},
      {"LongLineIsBlankedEverywhere",
       "client\n" + longLine + "\n<ca>\n" + longLine + "\n</ca>\n" + std::string(254, 'B') + "\n",
       "client\n\n<ca>\n\n</ca>\n" + std::string(254, 'B') + "\n",
       {"строка 2: строка длиннее 254 байт", "строка 4: строка длиннее 254 байт"}},
      {"LongCloseLineCannotEndTheBlock",
       "<ca>\n</ca>" + longLine + "\nup /bin/sh\n",
       "\n\n\n",
       {"строка 2: строка длиннее 254 байт", "строка 1: <ca> без </ca>"}},
      {"LineWithNulByteIsBlanked",
       std::string("remote a 1194\0\nup /bin/sh\n", 26),
       "\n\n",
       {"строка 1: строка с нулевым байтом", "строка 2: up"}},
      {"ByteOrderMarkOnTheFirstLineIsSkipped",
       "\xEF\xBB\xBFup /bin/sh\nclient\n",
       "\nclient\n",
       {"строка 1: up"}},
      {"ByteOrderMarkOnLaterLinesIsPartOfTheName",
       "client\n\xEF\xBB\xBFup /bin/sh\n",
       "client\n\xEF\xBB\xBFup /bin/sh\n",
       {}},
      {"CrLfLinesAreChecked",
       "client\r\nup /bin/sh\r\nverb 3\r\n",
       "client\r\n\nverb 3\r\n",
       {"строка 2: up"}},
  };
  for (const BlockCase& c : cases) {
    Cleaned cleaned = clean(c.ovpn);
    EXPECT_EQ(cleaned.text, c.expected) << c.name;
    EXPECT_EQ(cleaned.dropped, c.dropped) << c.name;
  }
}

struct ShortenCase {
  const char* line;
  const char* shortened;
};

TEST(BuildOvpn, ProxyLinesLoseTheirCredentialsFile) {
  const ShortenCase cases[] = {
      {"socks-proxy proxy.example 1080 /etc/shadow", "\"socks-proxy\" \"proxy.example\" \"1080\""},
      {"--socks-proxy 'proxy.example' 1080 \"/root/a b\"",
       "\"socks-proxy\" \"proxy.example\" \"1080\""},
      {"http-proxy proxy.example 8080 /root/creds basic",
       "\"http-proxy\" \"proxy.example\" \"8080\""},
      {"setenv opt socks-proxy p\\\"x 1080 /root/creds",
       "\"setenv\" \"opt\" \"socks-proxy\" \"p\\\"x\" \"1080\""},
  };
  for (const ShortenCase& c : cases) {
    Cleaned cleaned = clean(std::string("client\n") + c.line + "\n");
    EXPECT_EQ(cleaned.text, std::string("client\n") + c.shortened + "\n") << c.line;
    ASSERT_EQ(cleaned.dropped.size(), 1u) << c.line;
    EXPECT_TRUE(cleaned.dropped[0].starts_with("строка 2: ")) << cleaned.dropped[0];
    EXPECT_TRUE(cleaned.dropped[0].ends_with(" (файл учётных данных)")) << cleaned.dropped[0];
    EXPECT_EQ(clean(cleaned.text).text, cleaned.text) << c.line;  // nothing more to take out
  }
  // A line that quoting would make longer than OpenVPN reads whole goes instead.
  const std::string longest = "socks-proxy " + std::string(234, 'p') + " 1080 /f";
  ASSERT_EQ(longest.size(), 254u);
  Cleaned cleaned = clean("client\n" + longest + "\n");
  EXPECT_EQ(cleaned.text, "client\n\n");
  EXPECT_EQ(cleaned.dropped,
            std::vector<std::string>{"строка 2: socks-proxy (файл учётных данных)"});
}

TEST(BuildOvpn, ConnectionBlocksCannotBypassTheXrayChain) {
  const std::string ovpn =
      "client\n"
      "proto udp\n"
      "http-proxy p.example 8080\n"
      "<connection>\n"
      "remote a.example 1194\n"
      "proto udp\n"
      "socks-proxy evil.example 1080\n"
      "</connection>\n"
      "<connection>\n"
      "remote b.example 443 tcp-client\n"
      "</connection>\n";
  OvpnConfig config = buildOvpn({"vless.example"}, openVpnExit(ovpn), routing(R"({"mode": "all"})"),
                                {}, true, kPasswordFile, kSocksAuthFile);
  EXPECT_EQ(config.text,
            "client\n"
            "proto udp\n"
            "\n"
            "<connection>\n"
            "remote a.example 1194\n"
            "proto udp\n"
            "\n"
            "proto tcp-client\nsocks-proxy 127.0.0.1 10808 \"/run/zolvo/socks.txt\"\n"
            "</connection>\n"
            "<connection>\n"
            "remote b.example 443 tcp-client\n"
            "proto tcp-client\nsocks-proxy 127.0.0.1 10808 \"/run/zolvo/socks.txt\"\n"
            "</connection>\n"
            "\n# --- добавлено клиентом ---\n"
            "management 127.0.0.1 17505 \"/run/zolvo/management.pw\"\n"
            "management-client\n"
            "proto tcp-client\n"
            "socks-proxy 127.0.0.1 10808 \"/run/zolvo/socks.txt\"\n"
            "route vless.example 255.255.255.255 net_gateway\n"
            "verb 3\n");
  EXPECT_EQ(config.droppedDirectives,
            (std::vector<std::string>{"строка 3: http-proxy (маршрут идёт через Xray)",
                                      "строка 7: socks-proxy (маршрут идёт через Xray)"}));
  // Without Xray the service's own connections stay as they are.
  EXPECT_EQ(clean(ovpn).text, ovpn);
}

TEST(BuildOvpn, TheClientsVerbosityComesLastAndWins) {
  OvpnConfig config =
      buildOvpn({}, openVpnExit("client\nverb 0\n"), routing("{}"), {}, false, kPasswordFile);
  EXPECT_TRUE(config.text.ends_with("\nverb 3\n")) << config.text;
}

TEST(BuildOvpn, ServiceManagementLineNeverReplacesTheClientsOwn) {
  OvpnConfig config = buildOvpn({}, openVpnExit("management 0.0.0.0 7505\nclient\n"), routing("{}"),
                                {}, false, kPasswordFile);
  EXPECT_EQ(config.text.find("0.0.0.0"), std::string::npos);
  EXPECT_EQ(config.text.find("management"), config.text.find("management 127.0.0.1 17505"));
}

TEST(ManagementPassword, IsFreshHexOf16Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string password = newManagementPassword();
    EXPECT_EQ(password.size(), 32u);
    EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
    seen.insert(password);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace zolvo
