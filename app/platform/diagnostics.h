#pragma once

// Connectivity probes and the pieces of the diagnosis report. None of them fails: a failure
// becomes part of the result.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "core/local_proxy.h"
#include "models/profile.h"

namespace zolvo {

// The outside addresses the probes use.
struct ProbeTargets {
  // A well-known host name for the DNS probe.
  std::string probeHost = "one.one.one.one";
  // Its path "/generate_204" answers 204 with an empty body.
  std::string connectivityUrl = "https://cp.cloudflare.com/generate_204";
  // Answers with the caller's public address as plain text.
  std::string ipEchoUrl = "https://api.ipify.org";
};

// An HTTP proxy on 127.0.0.1 and the login it takes.
struct LocalProxy {
  int port = kHttpPort;
  ProxyCredentials login;
};

struct Probe {
  bool ok = false;
  std::string detail;  // an HTTP status, a resolved address, or the short failure text
  std::int64_t elapsedMs = 0;

  // "OK (143 мс) — HTTP 204"
  std::string text() const;
};

// Resolves the host name within 8 s.
async::Task<Probe> dnsProbe(std::string host);
// GETs the URL, through the proxy when given; any status below 500 passes.
async::Task<Probe> httpProbe(std::string url, std::optional<LocalProxy> proxy = std::nullopt);
// The address the echo service saw, or "не удалось (…)".
async::Task<std::string> externalIp(std::string url,
                                    std::optional<LocalProxy> proxy = std::nullopt);
// The HTTP status of a GET of `url` under the probes' time limits, through the proxy when given;
// fails on a transport failure or time-out.
async::Task<int> fetchStatus(std::string url, std::optional<LocalProxy> proxy);

// "eth0: 192.0.2.7, 2001:db8::7" lines for the interfaces with an address that is neither
// loopback nor link-local, joined by a line break and two spaces.
std::string interfaces();
// One "name — label, address:port[, network][/security][, SNI sni]" per hop, joined by
// "\n  → ".
std::string describeHops(const std::vector<EndpointConfig>& hops);
// "linux " and the kernel's name, release and version.
std::string systemDescription();

// The failure's text without its first "Exception: ", cut to 200 characters and "…".
std::string _short(std::exception_ptr error);

}  // namespace zolvo
