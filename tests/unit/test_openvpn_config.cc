#include "core/openvpn_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config_fixtures.h"

namespace zolvo {
namespace {

using test::endpoint;
using test::routing;

constexpr const char* kSocket = "/run/zolvo/openvpn.sock";
constexpr const char* kMarker = "# --- добавлено клиентом ---\n";
// The client's block up to its connection settings, for a route without Xray.
constexpr const char* kManagement =
    "management \"/run/zolvo/openvpn.sock\" unix\n"
    "management-client\n"
    "management-query-passwords\n"
    "pull-filter ignore \"explicit-exit-notify\"\n";
constexpr const char* kConnection = "nobind\nserver-poll-timeout 10\n";
constexpr const char* kThroughXray = "proto tcp-client\nsocks-proxy 127.0.0.1 10808\n";

EndpointConfig openVpnExit(const std::string& ovpn) {
  return endpoint("openvpn", Json{{"ovpn", ovpn}}.dump(), "vpn.example", 1194);
}

TEST(BuildOvpn, SingleOpenVpnEndpointGetsTheManagementAndConnectionSettings) {
  OvpnConfig config = buildOvpn({}, openVpnExit("client\nremote vpn.example 1194\n"),
                                routing(R"({"mode": "all"})"), {"10.0.0.0/8"}, false, kSocket);
  EXPECT_EQ(config.text, std::string("client\nremote vpn.example 1194\n\n") + kMarker +
                             kManagement + kConnection + "verb 3\n");
  EXPECT_TRUE(config.droppedDirectives.empty());
}

TEST(BuildOvpn, RouteThroughXrayWithDirectNetworks) {
  RoutingSettings settings = routing(R"({"mode": "ru_direct", "direct_ips":
      ["geoip:ru", "10.0.0.0/8", "192.168.1.0/33", "172.16.0.0/12"]})");
  OvpnConfig config =
      buildOvpn({test::realityHop("198.51.100.1").address}, openVpnExit("client"), settings,
                {"5.8.0.0/16", "not a network", "77.88.0.0/18"}, true, kSocket);
  EXPECT_EQ(config.text, std::string("client\n") + kMarker + kManagement + kConnection +
                             kThroughXray +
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
    OvpnConfig config =
        buildOvpn({"vless.example"}, openVpnExit(""), settings, {"5.8.0.0/16"}, true, kSocket);
    EXPECT_EQ(config.text, std::string("\n") + kMarker + kManagement + kConnection + kThroughXray +
                               "route vless.example 255.255.255.255 net_gateway\n"
                               "verb 3\n")
        << mode;
  }
}

TEST(BuildOvpn, EndpointWithoutOvpnYieldsTheBlockAlone) {
  OvpnConfig config = buildOvpn({}, endpoint("openvpn"), routing("{}"), {}, false, kSocket);
  EXPECT_EQ(config.text, std::string("\n") + kMarker + kManagement + kConnection + "verb 3\n");
}

TEST(BuildOvpn, OvpnOfWrongTypeFails) {
  EXPECT_THROW(buildOvpn({}, endpoint("openvpn", R"({"ovpn": ["client"]})"), routing("{}"), {},
                         false, kSocket),
               FormatError);
}

TEST(BuildOvpn, BypassHostThatWouldAddToTheLineIsLeftOut) {
  OvpnConfig config = buildOvpn({"1.2.3.4\nup /bin/sh", "a b", "", "\"q\"", "2001:db8::1"},
                                openVpnExit(""), routing("{}"), {}, true, kSocket);
  EXPECT_EQ(config.text.find("up /bin/sh"), std::string::npos);
  EXPECT_EQ(config.text.find("route a"), std::string::npos);
  EXPECT_EQ(config.text.find("route \""), std::string::npos);
  EXPECT_NE(config.text.find("route 2001:db8::1 255.255.255.255 net_gateway\n"), std::string::npos);
}

TEST(BuildOvpn, SocketPathIsOneQuotedParameter) {
  OvpnConfig config =
      buildOvpn({}, openVpnExit(""), routing("{}"), {}, false, "/home/a b/\"x\"\\y.sock");
  EXPECT_NE(config.text.find("management \"/home/a b/\\\"x\\\"\\\\y.sock\" unix\n"),
            std::string::npos);
  for (std::string path : {std::string("/tmp/a\nup /bin/sh"), std::string("/tmp/a\0b", 8),
                           "/" + std::string(240, 'p')}) {
    EXPECT_THROW(buildOvpn({}, openVpnExit(""), routing("{}"), {}, false, path), ArgumentError);
  }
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
  OvpnConfig config = buildOvpn({}, openVpnExit(ovpn), routing("{}"), {}, false, kSocket);
  const std::string block = std::string("\n") + kMarker + kManagement + kConnection + "verb 3\n";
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

// What services send: the usual profiles of TLS clients, with their spellings.
TEST(BuildOvpn, ClientTextsAreKeptByteForByte) {
  const std::string ovpn = std::string(
                               "# service profile\r\n"
                               "client\r\n"
                               "dev tun\n"
                               "proto udp\n"
                               "remote up.example 1194 udp\n"
                               "remote 198.51.100.7 443 tcp-client\n"
                               "--remote-random\n"
                               "; up /bin/sh\n"
                               "   # down /bin/sh\n"
                               "\n"
                               "resolv-retry infinite\n"
                               "nobind\n"
                               "persist-key\n"
                               "persist-tun\n"
                               "remote-cert-tls server\n"
                               "verify-x509-name \"server name\" name\n"
                               "cipher AES-256-GCM\n"
                               "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
                               "auth SHA256\n"
                               "tls-version-min 1.2\n"
                               "tls-cipher TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256\n"
                               "key-direction 1\n"
                               "keepalive 10 60\n"
                               "explicit-exit-notify\n"
                               "explicit-exit-notify 2\n"
                               "connect-retry 2 30\n"
                               "server-poll-timeout 4\n"
                               "tun-mtu 1400\n"
                               "mssfix 1360\n"
                               "sndbuf 0\n"
                               "redirect-gateway def1 bypass-dhcp\n"
                               "route 10.8.0.0 255.255.0.0\n"
                               "route-ipv6 2000::/3\n"
                               "block-ipv6\n"
                               "dhcp-option DNS 10.8.0.1\n"
                               "pull-filter ignore \"route-ipv6\"\n"
                               "pull-filter accept \"route \"\n"
                               "setenv CLIENT_CERT 0\n"
                               "setenv opt tls-version-min 1.2 or-highest\n"
                               "ignore-unknown-option block-outside-dns\n"
                               "compress lz4-v2\n"
                               "comp-lzo no\n"
                               "auth-nocache\n"
                               "auth-retry none\n"
                               "http-proxy proxy.example 8080 auto\n"
                               "http-proxy proxy.example 8080\n"
                               "http-proxy-option AGENT zolvo\n"
                               "socks-proxy proxy.example 1080\n"
                               "socks-proxy proxy.example 1080 stdin\n"
                               "mute 20\n") +
                           kCa +
                           "<cert>\nAAAA\n</cert>\n<key>\nBBBB\n</key>\n"
                           "<tls-crypt>\n"
                           "6acef03f62675b4b1bbd03e53b187727\n"
                           "</tls-crypt>\n"
                           "<tls-auth>\nCCCC\n</tls-auth>\n"
                           "<auth-user-pass>\n"
                           "user\n"
                           "secret\n"
                           "  </auth-user-pass>\n"
                           "<connection>\n"
                           "remote a.example 1194\n"
                           "</connection>\n"
                           "verb 3";
  Cleaned cleaned = clean(ovpn);
  // Only the connection block ends with the client's settings for a connection.
  std::string expected = ovpn;
  expected.insert(expected.rfind("</connection>"), kConnection);
  EXPECT_EQ(cleaned.text, expected);
  EXPECT_TRUE(cleaned.dropped.empty()) << cleaned.dropped.front();
}

struct DropCase {
  const char* line;
  const char* reported;  // after "строка 2: "
};

TEST(BuildOvpn, WhatIsNoClientSettingIsBlanked) {
  const DropCase cases[] = {
      // a server of its own: a port open to all, a whole VPN server as root
      {"lport 53", "lport"},
      {"local 0.0.0.0", "local"},
      {"bind", "bind"},
      {"bind ipv6only", "bind"},
      {"proto tcp-server", "proto (режим сервера)"},
      {"proto tcp6-server", "proto (режим сервера)"},
      {"remote 0.0.0.0 2222 tcp-server", "remote (режим сервера)"},
      {"setenv opt proto tcp4-server", "setenv opt proto (режим сервера)"},
      {"mode server", "mode"},
      {"server 10.8.0.0 255.255.255.0", "server"},
      {"server-bridge", "server-bridge"},
      {"tls-server", "tls-server"},
      {"port-share 127.0.0.1 8099 /tmp/journal", "port-share"},
      {"push \"route 0.0.0.0 0.0.0.0\"", "push"},
      {"client-config-dir /etc", "client-config-dir"},
      {"ifconfig-pool-persist /etc/passwd", "ifconfig-pool-persist"},
      {"dh /etc/shadow", "dh"},
      // files read as root, key material included: inline blocks only
      {"ca /etc/shadow", "ca (не вложенным блоком)"},
      {"ca /proc/kmsg", "ca (не вложенным блоком)"},
      {"cert /tmp/fifo", "cert (не вложенным блоком)"},
      {"key /root/.ssh/id_ed25519", "key (не вложенным блоком)"},
      {"extra-certs /dev/kmsg", "extra-certs (не вложенным блоком)"},
      {"pkcs12 /etc/shadow", "pkcs12 (не вложенным блоком)"},
      {"tls-auth /etc/shadow 1", "tls-auth (не вложенным блоком)"},
      {"tls-crypt /etc/shadow", "tls-crypt (не вложенным блоком)"},
      {"tls-crypt-v2 /etc/shadow", "tls-crypt-v2 (не вложенным блоком)"},
      {"secret /etc/shadow", "secret (не вложенным блоком)"},
      {"crl-verify /etc/shadow", "crl-verify (не вложенным блоком)"},
      {"crl-verify /etc dir", "crl-verify (не вложенным блоком)"},
      {"ca [[INLINE]]", "ca (не вложенным блоком)"},
      {"auth-user-pass /etc/shadow", "auth-user-pass (не вложенным блоком)"},
      {"auth-user-pass", "auth-user-pass (не вложенным блоком)"},
      {"http-proxy-user-pass /root/creds", "http-proxy-user-pass (не вложенным блоком)"},
      {"askpass /root/key-passphrase", "askpass"},
      {"capath /etc", "capath"},
      {"tmp-dir /etc", "tmp-dir"},
      {"cd /etc", "cd"},
      {"chroot /", "chroot"},
      {"config /etc/other.conf", "config"},
      {"dev-node /dev/watchdog", "dev-node"},
      // programs, code, and files written as root
      {"up /bin/sh", "up"},
      {"--down /tmp/x", "down"},
      {"  \tup /bin/sh", "up"},
      {"\"up\" /bin/sh", "up"},
      {"'route-up' /bin/sh", "route-up"},
      {"script-security 2", "script-security"},
      {"ipchange /x", "ipchange"},
      {"learn-address /x", "learn-address"},
      {"auth-user-pass-verify /x via-env", "auth-user-pass-verify"},
      {"tls-verify /x", "tls-verify"},
      {"plugin /usr/lib/x.so", "plugin"},
      {"dns-updown /x", "dns-updown"},
      {"engine dynamic", "engine"},
      {"providers legacy default", "providers"},
      {"pkcs11-providers /x.so", "pkcs11-providers"},
      {"log /etc/passwd", "log"},
      {"log-append /etc/passwd", "log-append"},
      {"status /etc/passwd 10", "status"},
      {"writepid /etc/passwd", "writepid"},
      {"replay-persist /etc/passwd", "replay-persist"},
      {"tls-export-cert /etc", "tls-export-cert"},
      {"genkey secret /etc/passwd", "genkey"},
      // the management interface is the client's; the output the engine reads stays where it is
      {"management 0.0.0.0 7505", "management"},
      {"management-hold", "management-hold"},
      {"--management-client-user root", "management-client-user"},
      {"daemon", "daemon"},
      {"syslog", "syslog"},
      {"machine-readable-output", "machine-readable-output"},
      {"errors-to-stderr", "errors-to-stderr"},
      // one-shot modes, and what keeps it from cleaning up after itself
      {"mktun", "mktun"},
      {"--show-tls", "show-tls"},
      {"test-crypto", "test-crypto"},
      {"user nobody", "user"},
      {"group nogroup", "group"},
      {"static-challenge \"OTP\" 1", "static-challenge"},
      {"mark 42", "mark"},
      {"bind-dev eth0", "bind-dev"},
      // an earlier filter would let a pushed exit notification through
      {"pull-filter accept explicit-exit-notify", "pull-filter (explicit-exit-notify)"},
      {"pull-filter accept \"explicit\"", "pull-filter (explicit-exit-notify)"},
      {"pull-filter accept \"\"", "pull-filter (explicit-exit-notify)"},
      {"pull-filter accept \"explicit-exit-notify 60\"", "pull-filter (explicit-exit-notify)"},
      // spellings
      {"setenv opt up /bin/sh", "setenv opt up"},
      {"setenv opt setenv opt down /x", "setenv opt setenv opt down"},
      {"setenv opt", "setenv opt "},
      {"Up /bin/sh", "Up"},
      {"block-outside-dns", "block-outside-dns"},
      {"setenv opt block-outside-dns", "setenv opt block-outside-dns"},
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

struct RewriteCase {
  const char* line;
  const char* rewritten;
  const char* reported;  // after "строка 2: "
};

TEST(BuildOvpn, LinesThatStayCutDown) {
  const RewriteCase cases[] = {
      // the exit notification, which keeps OpenVPN up after it was told to end
      {"explicit-exit-notify 86400", "\"explicit-exit-notify\" \"2\"",
       "explicit-exit-notify (больше 2 с)"},
      {"explicit-exit-notify 3", "\"explicit-exit-notify\" \"2\"",
       "explicit-exit-notify (больше 2 с)"},
      {"explicit-exit-notify 02", "\"explicit-exit-notify\" \"2\"",
       "explicit-exit-notify (больше 2 с)"},
      {"explicit-exit-notify 1e9", "\"explicit-exit-notify\" \"2\"",
       "explicit-exit-notify (больше 2 с)"},
      {"--explicit-exit-notify -1", "\"explicit-exit-notify\" \"2\"",
       "explicit-exit-notify (больше 2 с)"},
      {"setenv opt explicit-exit-notify 60", "\"setenv\" \"opt\" \"explicit-exit-notify\" \"2\"",
       "setenv opt explicit-exit-notify (больше 2 с)"},
      // a proxy's credentials file
      {"socks-proxy proxy.example 1080 /etc/shadow", "\"socks-proxy\" \"proxy.example\" \"1080\"",
       "socks-proxy (файл учётных данных)"},
      {"--socks-proxy 'proxy.example' 1080 \"/root/a b\"",
       "\"socks-proxy\" \"proxy.example\" \"1080\"", "socks-proxy (файл учётных данных)"},
      {"http-proxy proxy.example 8080 /root/creds basic",
       "\"http-proxy\" \"proxy.example\" \"8080\"", "http-proxy (файл учётных данных)"},
      {"setenv opt socks-proxy p\\\"x 1080 /root/creds",
       "\"setenv\" \"opt\" \"socks-proxy\" \"p\\\"x\" \"1080\"",
       "setenv opt socks-proxy (файл учётных данных)"},
  };
  for (const RewriteCase& c : cases) {
    Cleaned cleaned = clean(std::string("client\n") + c.line + "\n");
    EXPECT_EQ(cleaned.text, std::string("client\n") + c.rewritten + "\n") << c.line;
    EXPECT_EQ(cleaned.dropped, std::vector<std::string>{std::string("строка 2: ") + c.reported})
        << c.line;
    EXPECT_EQ(clean(cleaned.text).dropped, std::vector<std::string>{}) << c.line;
  }
  // A line that quoting would make longer than OpenVPN reads whole goes instead.
  const std::string longest = "socks-proxy " + std::string(234, 'p') + " 1080 /f";
  ASSERT_EQ(longest.size(), 254u);
  Cleaned cleaned = clean("client\n" + longest + "\n");
  EXPECT_EQ(cleaned.text, "client\n\n");
  EXPECT_EQ(cleaned.dropped,
            std::vector<std::string>{"строка 2: socks-proxy (файл учётных данных)"});
}

struct BlockCase {
  const char* name;
  std::string ovpn;
  std::string expected;
  std::vector<std::string> dropped;
};

TEST(BuildOvpn, InlineBlocksAreReadAsOpenVpnReadsThem) {
  const std::string longLine(255, 'A');
  const std::string connectionEnd = std::string(kConnection) + "</connection>\n";
  const BlockCase cases[] = {
      {"BlockOfNoKeyMaterialGoesWhole",
       "client\n<plugin>\n/usr/lib/x.so\n</plugin>\nverb 3\n",
       "client\n\n\n\nverb 3\n",
       {"строка 2: <plugin>"}},
      {"DhBlockGoesWhole", "<dh>\nAAAA\n</dh>\n", "\n\n\n", {"строка 1: <dh>"}},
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
       "\n\nverb 3\n",
       {"строка 1: <ca>", "строка 2: up"}},
      {"TextAfterTheCloseTagIsIgnoredLikeOpenVpnDoes",
       "<ca>\nAAAA\n</ca> up /bin/sh\nup /bin/sh\n",
       "<ca>\nAAAA\n</ca> up /bin/sh\n\n",
       {"строка 4: up"}},
      {"ConnectionBlockHoldsDirectives",
       "<connection>\nremote a 1194\nup /bin/sh\nlport 53\nsocks-proxy p 1080 /creds\n"
       "explicit-exit-notify 99\n</connection>\n",
       "<connection>\nremote a 1194\n\n\n\"socks-proxy\" \"p\" \"1080\"\n"
       "\"explicit-exit-notify\" \"2\"\n" +
           connectionEnd,
       {"строка 3: up", "строка 4: lport", "строка 5: socks-proxy (файл учётных данных)",
        "строка 6: explicit-exit-notify (больше 2 с)"}},
      {"KeyMaterialInsideAConnectionBlockIsNoDirective",
       "<connection>\nremote a 1194\n<ca>\nup /bin/sh\n</ca>\n</connection>\n",
       "<connection>\nremote a 1194\n<ca>\nup /bin/sh\n</ca>\n" + connectionEnd,
       {}},
      {"LongLineIsBlankedEverywhere",
       "client\n" + longLine + "\n<ca>\n" + longLine + "\n</ca>\n" + "#" + std::string(253, 'B') +
           "\n",
       "client\n\n<ca>\n\n</ca>\n#" + std::string(253, 'B') + "\n",
       {"строка 2: строка длиннее 254 байт", "строка 4: строка длиннее 254 байт"}},
      {"LongLineHidingADirectiveAtItsBreak",
       std::string(254, ' ') + "up /bin/sh\n",
       "\n",
       {"строка 1: строка длиннее 254 байт"}},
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
       "client\n\n",
       {"строка 2: \xEF\xBB\xBFup"}},
      {"CrLfLinesAreChecked",
       "client\r\nup /bin/sh\r\nverb 3\r\n",
       "client\r\n\nverb 3\r\n",
       {"строка 2: up"}},
      {"CarriageReturnAloneEndsNoLine",
       "client\rup /bin/sh\nverb 3\n",
       "client\rup /bin/sh\nverb 3\n",
       {}},
  };
  for (const BlockCase& c : cases) {
    Cleaned cleaned = clean(c.ovpn);
    EXPECT_EQ(cleaned.text, c.expected) << c.name;
    EXPECT_EQ(cleaned.dropped, c.dropped) << c.name;
  }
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
                                {}, true, kSocket);
  const std::string settings = std::string(kConnection) + kThroughXray;
  EXPECT_EQ(config.text,
            "client\n"
            "proto udp\n"
            "\n"
            "<connection>\n"
            "remote a.example 1194\n"
            "proto udp\n"
            "\n" +
                settings +
                "</connection>\n"
                "<connection>\n"
                "remote b.example 443 tcp-client\n" +
                settings +
                "</connection>\n"
                "\n" +
                kMarker + kManagement + settings +
                "route vless.example 255.255.255.255 net_gateway\n"
                "verb 3\n");
  EXPECT_EQ(config.droppedDirectives,
            (std::vector<std::string>{"строка 3: http-proxy (маршрут идёт через Xray)",
                                      "строка 7: socks-proxy (маршрут идёт через Xray)"}));
}

TEST(BuildOvpn, TheClientsVerbosityComesLastAndWins) {
  OvpnConfig config =
      buildOvpn({}, openVpnExit("client\nverb 0\n"), routing("{}"), {}, false, kSocket);
  EXPECT_TRUE(config.text.ends_with("\nverb 3\n")) << config.text;
}

TEST(BuildOvpn, ServiceManagementLineNeverReplacesTheClientsOwn) {
  OvpnConfig config = buildOvpn({}, openVpnExit("management 0.0.0.0 7505\nclient\n"), routing("{}"),
                                {}, false, kSocket);
  EXPECT_EQ(config.text.find("0.0.0.0"), std::string::npos);
  EXPECT_EQ(config.text.find("management"), config.text.find("management \"/run/zolvo"));
}

struct RemotesCase {
  const char* name;
  std::string text;
  std::vector<OvpnRemote> remotes;
};

TEST(OvpnRemotes, AreReadWithThePortAndProtocolInForce) {
  const RemotesCase cases[] = {
      {"Defaults", "client\nremote a.example\n", {{"a.example", 1194, false}}},
      {"OwnPortAndProtocol",
       "remote a.example 443 tcp-client\nremote b.example 53 udp\n",
       {{"a.example", 443, true}, {"b.example", 53, false}}},
      {"SettingsAnywhereInTheText",
       "remote a.example\nproto tcp\nremote b.example 80\nport 8443\n",
       {{"a.example", 8443, true}, {"b.example", 80, true}}},
      {"RportAndQuotingAndSetenvOpt",
       "'remote' \"a.example\"\nrport 9000\nsetenv opt remote b.example 1\n",
       {{"a.example", 9000, false}, {"b.example", 1, false}}},
      {"BadPortsAreLeftOut",
       "remote a.example 0\nremote b.example 65536\nremote c.example x\nremote d.example 65535\n",
       {{"d.example", 65535, false}}},
      {"ConnectionBlocksTakeTheSettingsWhereTheyStand",
       "proto tcp-client\nport 443\n<connection>\nremote a.example\nport 80\n</connection>\n"
       "proto udp\n<connection>\nremote b.example\n</connection>\nremote c.example\n",
       {{"a.example", 80, true}, {"b.example", 443, false}}},
      {"InlineBlocksAndCommentsHoldNoRemote",
       "<ca>\nremote x.example\n</ca>\n# remote y.example\nremote z.example\n",
       {{"z.example", 1194, false}}},
  };
  for (const RemotesCase& c : cases) {
    EXPECT_EQ(ovpnRemotes(c.text), c.remotes) << c.name;
  }
}

TEST(OvpnRemotes, OfTheCleanedTextThroughXrayUseTcp) {
  OvpnConfig config =
      buildOvpn({"vless.example"}, openVpnExit("client\nproto udp\nremote vpn.example 1194\n"),
                routing("{}"), {}, true, kSocket);
  EXPECT_EQ(ovpnRemotes(config.text), (std::vector<OvpnRemote>{{"vpn.example", 1194, true}}));
}

}  // namespace
}  // namespace zolvo
