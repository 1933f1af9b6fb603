#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/errors.h"

namespace zolvo {

using Json = nlohmann::ordered_json;
using Instant = std::chrono::system_clock::time_point;

// Compact JSON text in which every byte that is not UTF-8 stands replaced by U+FFFD: a stray
// byte in a program's output must not stop an upload or a queued copy of it.
std::string compactJson(const Json& value);

enum class VpnProtocol { vlessReality, vlessXhttp, vlessWs, wireguard, openvpn };

std::string_view wireName(VpnProtocol protocol);
std::string_view label(VpnProtocol protocol);
// The member whose wire name equals `text` exactly; FormatError otherwise.
VpnProtocol parseVpnProtocol(std::string_view text);

enum class RoutingMode { ruDirect, all, list };

std::string_view wireName(RoutingMode mode);
std::string_view label(RoutingMode mode);
// The member whose wire name equals `text` exactly; ruDirect for none or an unknown text.
RoutingMode parseRoutingMode(std::optional<std::string_view> text);

// Parses an ISO 8601 date or date-time; a text without a zone designator is local time.
// FormatError when the text is not such a date. A date beyond the clock's range (about
// 1677-09-21 to 2262-04-11) gives its first or last instant.
Instant parseIso8601(std::string_view text);

// One connectable endpoint. The whole JSON object is kept as `raw`, where the protocol
// parameters live.
struct EndpointConfig {
  explicit EndpointConfig(Json object);
  // As above; `path` names the object's place in its document in error texts, e.g.
  // "servers[0].endpoints[1]".
  EndpointConfig(Json object, std::string_view path);

  // The text stored under `key`, or `fallback` when the key is absent or null. A stored value
  // of another JSON type is a FormatError.
  std::string str(std::string_view key, std::string_view fallback = "") const;
  // The non-empty texts of the parameters that let anyone use the account or read its traffic;
  // reports and logs must never carry them.
  std::vector<std::string> credentials() const;

  Json raw;
  std::int64_t id = 0;
  VpnProtocol protocol = VpnProtocol::vlessReality;
  std::string name;
  std::string address;
  std::int64_t port = 0;
};

struct RoutingSettings {
  static RoutingSettings fromJson(const Json& object);
  Json toJson() const;
  RoutingSettings copy() const { return fromJson(toJson()); }

  bool operator==(const RoutingSettings&) const = default;

  RoutingMode mode = RoutingMode::ruDirect;
  std::vector<std::string> directDomains;
  std::vector<std::string> directIps;
  std::vector<std::string> proxyDomains;
  std::vector<std::string> blockDomains;
  bool blockAds = false;
  std::vector<std::string> bypassApps;
};

struct ServerInfo {
  static ServerInfo fromJson(const Json& object);

  std::int64_t id = 0;
  std::string name;
  std::string countryCode;
  std::vector<EndpointConfig> endpoints;
};

// A cascade: hops from the entry server (first) to the exit server (last).
struct ChainInfo {
  static ChainInfo fromJson(const Json& object);

  std::int64_t id = 0;
  std::string name;
  std::vector<EndpointConfig> hops;
};

// The account profile. Never changed after construction: a new profile replaces the old one
// whole, so references into it stay valid as long as it is held.
struct Profile {
  // Builds from the service's profile object; the first violated rule raises FormatError and
  // nothing partial survives.
  static Profile fromJson(const Json& object);

  bool active = false;
  std::optional<Instant> expiresAt;
  std::int64_t trafficUsedBytes = 0;
  std::int64_t trafficLimitBytes = 0;  // below 1: no limit
  std::optional<std::string> planName;
  bool allowCustomRouting = true;
  std::vector<ServerInfo> servers;
  std::vector<ChainInfo> chains;
  RoutingSettings routing;
};

}  // namespace zolvo
