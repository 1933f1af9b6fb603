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

// One connectable endpoint: its typed fields, and its whole JSON object as minified text, where
// the protocol parameters live. The text is read again only when a parameter is asked for (a
// connect, a report), so a profile of many endpoints holds little more than its text.
struct EndpointConfig {
  explicit EndpointConfig(const Json& object);
  // As above; `path` names the object's place in its document in error texts, e.g.
  // "servers[0].endpoints[1]".
  EndpointConfig(const Json& object, std::string_view path);
  // From the object's minified `text` and an object `fields` that holds at least its id,
  // protocol, name, address and port as they stand in the text.
  EndpointConfig(const Json& fields, std::string text, std::string_view path);

  // The whole object, read from `text`.
  Json object() const;
  // The value stored under `key`; null when the key is absent.
  Json value(std::string_view key) const;
  // The text stored under `key`, or `fallback` when the key is absent or null. A stored value
  // of another JSON type is a FormatError.
  std::string str(std::string_view key, std::string_view fallback = "") const;
  // The non-empty texts of the parameters that let anyone use the account or read its traffic;
  // reports and logs must never carry them.
  std::vector<std::string> credentials() const;

  std::string text;
  std::int64_t id = 0;
  VpnProtocol protocol = VpnProtocol::vlessReality;
  std::string name;
  std::string address;
  std::int64_t port = 0;

 private:
  void _readFields(const Json& fields, std::string_view path);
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
  // As fromJson, straight from the JSON text of the service's answer or its cached copy, with
  // the checks and error texts of parseJsonText (json_text.h) for `what`, and "`what` — не
  // объект JSON" for another value. Faster than parsing the text first: the endpoints' objects
  // never become trees.
  static Profile fromText(std::string_view text, std::string_view what);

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
