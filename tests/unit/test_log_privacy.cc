// The masking of the destinations in the logs a report carries, on lines that the real Xray
// (at "info") and sing-box (at "warn") wrote in the test lab: a connect, pages visited through
// the TUN and through both local entries, by name, by address and over IPv6, with the server
// unreachable and with Xray gone.

#include "platform/log_privacy.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace zolvo {
namespace {

// The lab's servers and what the configurations name themselves.
const std::vector<std::string> kShown = {"10.167.221.1", "10.190.206.1",     "reality.test",
                                         "tls.test",     "1.1.1.1",          "77.88.8.8",
                                         "172.19.0.1",   "fdfe:dcba:9876::1"};

struct Line {
  const char* real;
  const char* reported;  // nullptr: unchanged
};

// clang-format off
const Line kXray[] = {
    // Start-up and the client's own connections stay as they are.
    {"2027/01/03 10:59:24.668829 [Warning] infra/conf: The \"freedom.domainStrategy\" setting is "
     "deprecated and will be removed. For compatibility, its value has been automatically "
     "migrated to \"sockopt.domainStrategy\". Please update your config before removal.", nullptr},
    {"2027/01/03 10:59:24.668997 [Info] app/dns: DNS: created UDP client initialized for "
     "1.1.1.1:53", nullptr},
    {"2027/01/03 10:59:24.674469 [Info] transport/internet/tcp: listening tcp on 127.0.0.1:10809",
     nullptr},
    {"2027/01/03 10:59:24.674498 [Warning] core: Xray 26.10.10 started", nullptr},
    {"2027/01/03 10:59:24.848616 [Info] [451177282] proxy/socks: Connection closed immediately, "
     "likely health check connection", nullptr},
    {"2027/01/03 10:59:26.057685 [Info] [774883176] transport/internet/tcp: dialing TCP to "
     "tcp:10.167.221.1:8443", nullptr},
    {"2027/01/03 10:59:26.065911 [Info] [774883176] app/proxyman/outbound: app/proxyman/outbound: "
     "failed to process outbound traffic > proxy/vless/outbound: connection ends > "
     "proxy/vless/outbound: failed to transfer request payload > read tcp "
     "127.0.0.1:10809->127.0.0.1:35708: read: connection reset by peer", nullptr},
    {"2027/01/03 10:59:26.112219 [Info] app/dispatcher: taking detour [proxy] for "
     "[udp:1.1.1.1:53]", nullptr},
    {"2027/01/03 10:59:26.112225 from DNS accepted udp:1.1.1.1:53 [dns-internal -> proxy]",
     nullptr},
    // A page visited by address, through the HTTP entry (a CONNECT) and through the TUN.
    {"2027/01/03 10:59:26.056490 [Info] [774883176] proxy/http: request to Method [CONNECT] Host "
     "[203.0.113.156:443] with URL [//203.0.113.156:443]",
     "2027/01/03 10:59:26.056490 [Info] [774883176] proxy/http: request to Method [CONNECT] Host "
     "[[скрыто]:443] with URL [//[скрыто]:443]"},
    {"2027/01/03 10:59:26.057668 [Info] [774883176] app/dispatcher: sniffed domain: "
     "203.0.113.156",
     "2027/01/03 10:59:26.057668 [Info] [774883176] app/dispatcher: sniffed domain: [скрыто]"},
    {"2027/01/03 10:59:26.057748 from 127.0.0.1:35708 accepted //203.0.113.156:443 "
     "[http-in >> proxy]",
     "2027/01/03 10:59:26.057748 from 127.0.0.1:35708 accepted //[скрыто]:443 "
     "[http-in >> proxy]"},
    {"2027/01/03 10:59:26.059820 [Info] [774883176] proxy/vless/outbound: tunneling request to "
     "tcp:203.0.113.156:443 via 10.167.221.1:8443",
     "2027/01/03 10:59:26.059820 [Info] [774883176] proxy/vless/outbound: tunneling request to "
     "tcp:[скрыто]:443 via 10.167.221.1:8443"},
    {"2027/01/03 10:59:26.079938 from tcp:127.0.0.1:57404 accepted tcp:203.0.113.156:443 "
     "[socks-in >> proxy]",
     "2027/01/03 10:59:26.079938 from tcp:127.0.0.1:57404 accepted tcp:[скрыто]:443 "
     "[socks-in >> proxy]"},
    // A page visited by name: Xray sniffs it and asks its resolver.
    {"2027/01/03 10:59:26.112057 [Info] [1369414221] app/dispatcher: sniffed domain: "
     "visited-secret.test",
     "2027/01/03 10:59:26.112057 [Info] [1369414221] app/dispatcher: sniffed domain: [скрыто]"},
    {"2027/01/03 10:59:26.112069 [Info] app/dns: UDP:1.1.1.1:53 querying DNS for: "
     "visited-secret.test.",
     "2027/01/03 10:59:26.112069 [Info] app/dns: UDP:1.1.1.1:53 querying DNS for: [скрыто]."},
    {"2027/01/03 10:59:30.114315 [Info] app/dns: failed to lookup ip for domain "
     "visited-secret.test at server UDP:1.1.1.1:53 in serial query mode > app/dns: record not "
     "found",
     "2027/01/03 10:59:30.114315 [Info] app/dns: failed to lookup ip for domain [скрыто] at "
     "server UDP:1.1.1.1:53 in serial query mode > app/dns: record not found"},
    {"2027/01/03 10:59:30.114330 [Info] features/routing/dns: resolve ip for visited-secret.test "
     "> app/dns: returning nil for domain visited-secret.test > app/dns: record not found",
     "2027/01/03 10:59:30.114330 [Info] features/routing/dns: resolve ip for [скрыто] > app/dns: "
     "returning nil for domain [скрыто] > app/dns: record not found"},
    {"2027/01/03 10:59:30.114337 [Info] [1369414221] app/dispatcher: default route for "
     "tcp:visited-secret.test:443",
     "2027/01/03 10:59:30.114337 [Info] [1369414221] app/dispatcher: default route for "
     "tcp:[скрыто]:443"},
    // UDP from the TUN through the SOCKS entry.
    {"2027/01/03 11:01:00.686543 [Info] [1302372201] transport/internet/udp: establishing new "
     "connection for udp:203.0.113.206:9999",
     "2027/01/03 11:01:00.686543 [Info] [1302372201] transport/internet/udp: establishing new "
     "connection for udp:[скрыто]:9999"},
    {"2027/01/03 11:01:00.688702 [Info] [1302372201] proxy/vless/outbound: tunneling request to "
     "udp:203.0.113.206:9999 via 10.190.206.1:8445",
     "2027/01/03 11:01:00.688702 [Info] [1302372201] proxy/vless/outbound: tunneling request to "
     "udp:[скрыто]:9999 via 10.190.206.1:8445"},
    // A name of one label, a plain-HTTP page with its path and query, IPv6, and the errors of a
    // destination that cannot be reached.
    {"2027/01/03 11:02:48.698678 [Info] [1833501433] proxy/socks: TCP Connect request to "
     "tcp:intranet:8080",
     "2027/01/03 11:02:48.698678 [Info] [1833501433] proxy/socks: TCP Connect request to "
     "tcp:[скрыто]:8080"},
    {"2027/01/03 11:02:48.698743 [Info] [1833501433] app/dispatcher: sniffed domain: intranet",
     "2027/01/03 11:02:48.698743 [Info] [1833501433] app/dispatcher: sniffed domain: [скрыто]"},
    {"2027/01/03 11:02:49.700027 [Info] [1833501433] app/proxyman/outbound: "
     "app/proxyman/outbound: failed to process outbound traffic > proxy/freedom: failed to open "
     "connection to tcp:intranet:8080 > common/retry: [transport/internet/tcp: failed to dial to "
     "dest > dial tcp: lookup intranet on 10.255.255.53:53: dial udp 10.255.255.53:53: connect: "
     "network is unreachable] > common/retry: all retry attempts failed",
     "2027/01/03 11:02:49.700027 [Info] [1833501433] app/proxyman/outbound: "
     "app/proxyman/outbound: failed to process outbound traffic > proxy/freedom: failed to open "
     "connection to tcp:[скрыто]:8080 > common/retry: [transport/internet/tcp: failed to dial to "
     "dest > dial tcp: lookup [скрыто] on [скрыто]:53: dial udp [скрыто]:53: connect: "
     "network is unreachable] > common/retry: all retry attempts failed"},
    {"2027/01/03 11:02:49.708234 [Info] [665091338] proxy/http: request to Method [GET] Host "
     "[news.visited.example] with URL "
     "[http://news.visited.example/article/private-page?q=secret]",
     "2027/01/03 11:02:49.708234 [Info] [665091338] proxy/http: request to Method [GET] Host "
     "[[скрыто]] with URL [http://[скрыто]/[скрыто]]"},
    {"2027/01/03 11:02:49.708596 from 127.0.0.1:52470 accepted "
     "http://news.visited.example/article/private-page?q=secret [http-in >> direct]",
     "2027/01/03 11:02:49.708596 from 127.0.0.1:52470 accepted http://[скрыто]/[скрыто] "
     "[http-in >> direct]"},
    {"2027/01/03 11:02:50.710217 [Warning] [665091338] proxy/http: failed to read response from "
     "news.visited.example > io: read/write on closed pipe",
     "2027/01/03 11:02:50.710217 [Warning] [665091338] proxy/http: failed to read response from "
     "[скрыто] > io: read/write on closed pipe"},
    {"2027/01/03 11:02:50.718048 [Info] [3558893235] app/dispatcher: sniffed domain: "
     "[2001:db8::5]",
     "2027/01/03 11:02:50.718048 [Info] [3558893235] app/dispatcher: sniffed domain: [скрыто]"},
    {"2027/01/03 11:02:51.718860 [Info] [3558893235] app/proxyman/outbound: "
     "app/proxyman/outbound: failed to process outbound traffic > proxy/freedom: failed to open "
     "connection to tcp:[2001:db8::5]:8080 > common/retry: [transport/internet/tcp: failed to "
     "dial to dest > dial tcp [2001:db8::5]:8080: connect: network is unreachable] > "
     "common/retry: all retry attempts failed",
     "2027/01/03 11:02:51.718860 [Info] [3558893235] app/proxyman/outbound: "
     "app/proxyman/outbound: failed to process outbound traffic > proxy/freedom: failed to open "
     "connection to tcp:[скрыто]:8080 > common/retry: [transport/internet/tcp: failed to "
     "dial to dest > dial tcp [скрыто]:8080: connect: network is unreachable] > "
     "common/retry: all retry attempts failed"},
    {"2027/01/03 11:02:51.728688 from 127.0.0.1:47230 accepted //shop.visited.example:443 "
     "[http-in >> direct]",
     "2027/01/03 11:02:51.728688 from 127.0.0.1:47230 accepted //[скрыто]:443 "
     "[http-in >> direct]"},
    {"2027/01/03 11:02:49.708303 [Info] [665091338] proxy/freedom: connection opened to "
     "tcp:localhost:8080, local endpoint 127.0.0.1:39404, remote endpoint 127.0.0.1:8080",
     nullptr},
};

const Line kSingbox[] = {
    {"\x1B[31mERROR\x1B[0m[0011] [\x1B[38;5;97m1010375761\x1B[0m 2ms] connection: open "
     "connection to 203.0.113.106:443 using outbound/socks[xray]: dial tcp 127.0.0.1:10808: "
     "connect: connection refused",
     "\x1B[31mERROR\x1B[0m[0011] [\x1B[38;5;97m1010375761\x1B[0m 2ms] connection: open "
     "connection to [скрыто]:443 using outbound/socks[xray]: dial tcp 127.0.0.1:10808: "
     "connect: connection refused"},
    {"\x1B[31mERROR\x1B[0m[0011] [\x1B[38;5;36m1888510484\x1B[0m 0ms] connection: open "
     "connection to [2001:db8::5]:80 using outbound/socks[xray]: dial tcp 127.0.0.1:10808: "
     "connect: connection refused",
     "\x1B[31mERROR\x1B[0m[0011] [\x1B[38;5;36m1888510484\x1B[0m 0ms] connection: open "
     "connection to [скрыто]:80 using outbound/socks[xray]: dial tcp 127.0.0.1:10808: "
     "connect: connection refused"},
    {"\x1B[31mFATAL\x1B[0m[0000] start service: start inbound/tun[tun-in]: configure tun "
     "interface: operation not permitted", nullptr},
};

// The client's own lines.
const Line kClient[] = {
    {"--- xray завершился с кодом -9", nullptr},
    {"--- убрано из конфигурации сервера: строка 4: up", nullptr},
    {"Reading config: &{Name:/home/user/.local/share/zolvovpn.app/xray.json Format:json}",
     nullptr},
};
// clang-format on

TEST(WithoutDestinations, MasksWhatTheUserVisitedInRealLines) {
  for (const auto& lines : {std::span<const Line>(kXray), std::span<const Line>(kSingbox),
                            std::span<const Line>(kClient)}) {
    for (const Line& line : lines) {
      EXPECT_EQ(withoutDestinations(line.real, kShown), line.reported ? line.reported : line.real);
    }
  }
}

TEST(WithoutDestinations, ShowsTheGivenHostsInAnySpelling) {
  EXPECT_EQ(withoutDestinations("to tcp:VPN.Example.NET.:443 and tcp:[2001:DB8:0::7]:443",
                                {"vpn.example.net", "2001:db8::7"}),
            "to tcp:VPN.Example.NET.:443 and tcp:[2001:DB8:0::7]:443");
  EXPECT_EQ(
      withoutDestinations("dialing [fe80::1] and [::1]:53 and 0.0.0.0 mask 255.255.255.0", {}),
      "dialing [скрыто] and [::1]:53 and 0.0.0.0 mask 255.255.255.0");
}

TEST(WithoutDestinations, LeavesWordsThatOnlyLookLikeHosts) {
  for (const char* text : {"go1.22.5 linux/amd64 v1.14.1", "the file geoip.dat: not found",
                           "at 11:00:46.955800 and 2027/01/03", "e.g. this, i.e. that.",
                           "aa:bb:cc:dd:ee:ff", "/opt/zolvo-vpn/cores/libxray-core.so"}) {
    EXPECT_EQ(withoutDestinations(text, {}), text);
  }
}

}  // namespace
}  // namespace zolvo
