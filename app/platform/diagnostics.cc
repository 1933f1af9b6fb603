#include "platform/diagnostics.h"

#include <sys/utsname.h>

#include <chrono>

#include <glib.h>

#include "async/http.h"
#include "async/net.h"
#include "async/timeout.h"
#include "models/text.h"
#include "platform/net_interfaces.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

// Connecting may take 8 s and the response head 10 s more; the body is short for every probe.
constexpr auto kHttpLimit = 18s;
constexpr auto kResolveLimit = 8s;
constexpr std::size_t kShortLength = 200;

class Stopwatch {
 public:
  std::int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _start).count();
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point _start = Clock::now();
};

async::HttpRequest _get(std::string url, std::optional<LocalProxy> proxy) {
  async::HttpRequest request;
  request.url = std::move(url);
  request.client.proxy =
      proxy ? "http://127.0.0.1:" + std::to_string(proxy->port) : std::string("direct://");
  if (proxy) request.client.proxyLogin = {proxy->login.user, proxy->login.password};
  return request;
}

// A protocol parameter for display; one of the wrong type shows as absent.
std::string _param(const EndpointConfig& hop, std::string_view key) {
  try {
    return hop.str(key);
  } catch (const FormatError&) {
    return "";
  }
}

std::string _joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string text;
  for (const std::string& piece : pieces) {
    if (!text.empty()) text += separator;
    text += piece;
  }
  return text;
}

}  // namespace

std::string Probe::text() const {
  return std::string(ok ? "OK" : "ОШИБКА") + " (" + std::to_string(elapsedMs) + " мс) — " + detail;
}

std::string _short(std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "неизвестная ошибка";
  }
  if (auto at = text.find("Exception: "); at != std::string::npos) text.erase(at, 11);
  const char* begin = text.c_str();
  if (g_utf8_strlen(begin, static_cast<gssize>(text.size())) <= glong(kShortLength)) return text;
  const char* cut = g_utf8_offset_to_pointer(begin, kShortLength);
  return text.substr(0, static_cast<std::size_t>(cut - begin)) + "…";
}

async::Task<Probe> dnsProbe(std::string host) {
  Stopwatch watch;
  Probe probe;
  try {
    auto addresses = co_await async::withTimeout(async::resolveHost(host), kResolveLimit);
    probe.ok = !addresses.empty();
    probe.detail = host + " → " + (addresses.empty() ? std::string() : addresses.front());
  } catch (...) {
    probe.detail = host + ": " + _short(std::current_exception());
  }
  probe.elapsedMs = watch.elapsedMs();
  co_return probe;
}

async::Task<int> fetchStatus(std::string url, std::optional<LocalProxy> proxy) {
  auto reply = co_await async::httpFetch(_get(std::move(url), std::move(proxy)), kHttpLimit);
  co_return reply.status;
}

async::Task<Probe> httpProbe(std::string url, std::optional<LocalProxy> proxy) {
  Stopwatch watch;
  Probe probe;
  try {
    const int status = co_await fetchStatus(std::move(url), std::move(proxy));
    probe.ok = status < 500;
    probe.detail = "HTTP " + std::to_string(status);
  } catch (...) {
    probe.detail = _short(std::current_exception());
  }
  probe.elapsedMs = watch.elapsedMs();
  co_return probe;
}

async::Task<std::string> externalIp(std::string url, std::optional<LocalProxy> proxy) {
  std::exception_ptr failure;
  try {
    auto reply = co_await async::httpFetch(_get(std::move(url), std::move(proxy)), kHttpLimit);
    const std::string& body = reply.body;
    if (!g_utf8_validate_len(body.data(), body.size(), nullptr)) {
      throw FormatError("ответ не в UTF-8");
    }
    co_return std::string(trimmed(body));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return "не удалось (" + _short(failure) + ")";
}

std::string interfaces() {
  try {
    std::vector<std::string> lines;
    for (const NetInterface& interface : listInterfaces()) {
      std::vector<std::string> shown;
      for (const std::string& address : interface.addresses) {
        if (!isLoopbackOrLinkLocal(address)) shown.push_back(address);
      }
      if (!shown.empty()) lines.push_back(interface.name + ": " + _joined(shown, ", "));
    }
    return _joined(lines, "\n  ");
  } catch (...) {
    return "не удалось (" + _short(std::current_exception()) + ")";
  }
}

std::string describeHops(const std::vector<EndpointConfig>& hops) {
  std::vector<std::string> described;
  for (const EndpointConfig& hop : hops) {
    std::string text = hop.name + " — " + std::string(label(hop.protocol)) + ", " + hop.address +
                       ":" + std::to_string(hop.port);
    if (auto network = _param(hop, "network"); !network.empty()) text += ", " + network;
    if (auto security = _param(hop, "security"); !security.empty()) text += "/" + security;
    if (auto sni = _param(hop, "sni"); !sni.empty()) text += ", SNI " + sni;
    described.push_back(std::move(text));
  }
  return _joined(described, "\n  → ");
}

std::string systemDescription() {
  utsname name{};
  if (uname(&name) != 0) return "linux";
  return std::string("linux ") + name.sysname + " " + name.release + " " + name.version;
}

}  // namespace zolvo
