#include "core/xray_config.h"

#include <algorithm>
#include <vector>

#include "models/text.h"

namespace zolvo {

namespace {

constexpr std::string_view kOnlyXrayHops = "В конфиг Xray попадают только звенья VLESS/WireGuard";

// The exit's tag, which rules refer to, and the resolver that answers for the direct domains.
constexpr std::string_view kProxyTag = "proxy";
constexpr std::string_view kDirectResolver = "77.88.8.8";

constexpr std::int64_t kDefaultWireGuardMtu = 1420;

std::string _hopTag(std::size_t index) {
  return "hop" + std::to_string(index);
}

// The comma-separated pieces of `text`, each trimmed, empty ones dropped, order kept.
Json _splitList(std::string_view text) {
  Json pieces = Json::array();
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = trimmed(text.substr(0, comma));
    if (!piece.empty()) pieces.push_back(std::string(piece));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// The settings list as Xray receives it: verbatim, without its empty entries.
// The entries of a settings list that mean something. Xray takes an empty or blank entry in a
// list of domains as matching every name.
Json _meaningful(const std::vector<std::string>& entries) {
  Json list = Json::array();
  for (const std::string& entry : entries) {
    if (entry.find_first_not_of(" \t\n\v\f\r") != std::string::npos) list.push_back(entry);
  }
  return list;
}

Json _vlessStream(const EndpointConfig& endpoint) {
  const VpnProtocol protocol = endpoint.protocol;
  Json stream = Json::object();
  stream["network"] = protocol == VpnProtocol::vlessXhttp ? "xhttp"
                      : protocol == VpnProtocol::vlessWs  ? "ws"
                                                          : "tcp";
  const std::string security =
      endpoint.str("security", protocol == VpnProtocol::vlessWs ? "tls" : "reality");
  stream["security"] = security;
  if (security == "reality") {
    stream["realitySettings"] = {
        {"serverName", endpoint.str("sni")},
        {"fingerprint", endpoint.str("fingerprint", "chrome")},
        {"publicKey", endpoint.str("public_key")},
        {"shortId", endpoint.str("short_id")},
        {"spiderX", endpoint.str("spider_x")},
    };
  } else if (security == "tls") {
    Json tls = {
        {"serverName", endpoint.str("sni")},
        {"fingerprint", endpoint.str("fingerprint", "chrome")},
    };
    if (protocol == VpnProtocol::vlessWs) {
      // The WebSocket upgrade needs HTTP/1.1 whatever the service asks for.
      tls["alpn"] = Json::array({"http/1.1"});
    } else if (Json alpn = _splitList(endpoint.str("alpn")); !alpn.empty()) {
      tls["alpn"] = std::move(alpn);
    }
    stream["tlsSettings"] = std::move(tls);
  }
  if (protocol == VpnProtocol::vlessWs || protocol == VpnProtocol::vlessXhttp) {
    Json transport = {{"path", endpoint.str("path", "/")}};
    if (std::string host = endpoint.str("host"); !host.empty()) transport["host"] = host;
    if (protocol == VpnProtocol::vlessWs) {
      stream["wsSettings"] = std::move(transport);
    } else {
      transport["mode"] = endpoint.str("mode", "auto");
      stream["xhttpSettings"] = std::move(transport);
    }
  }
  return stream;
}

Json _vlessOutbound(const EndpointConfig& endpoint, const std::string& tag) {
  Json user = {{"id", endpoint.str("uuid")}, {"encryption", "none"}};
  if (endpoint.protocol == VpnProtocol::vlessReality) {
    if (std::string flow = endpoint.str("flow"); !flow.empty()) user["flow"] = flow;
  }
  Json server = {
      {"address", endpoint.address},
      {"port", endpoint.port},
      {"users", Json::array({std::move(user)})},
  };
  return {
      {"tag", tag},
      {"protocol", "vless"},
      {"settings", {{"vnext", Json::array({std::move(server)})}}},
      {"streamSettings", _vlessStream(endpoint)},
  };
}

Json _wireGuardMtu(const EndpointConfig& endpoint) {
  Json mtu = endpoint.value("mtu");
  if (mtu.is_null()) return kDefaultWireGuardMtu;
  if (!mtu.is_number_integer()) {
    throw FormatError("конечная точка " + std::to_string(endpoint.id) +
                      ": параметр mtu: ожидается целое число");
  }
  return mtu;
}

// Xray reads the endpoint as host:port, so an IPv6 literal needs its brackets.
std::string _wireGuardEndpoint(const EndpointConfig& endpoint) {
  const std::string& host = endpoint.address;
  bool bareIpv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return (bareIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port);
}

Json _wireGuardOutbound(const EndpointConfig& endpoint, const std::string& tag) {
  Json peer = {{"publicKey", endpoint.str("server_public_key")}};
  if (std::string psk = endpoint.str("preshared_key"); !psk.empty()) peer["preSharedKey"] = psk;
  peer["endpoint"] = _wireGuardEndpoint(endpoint);
  peer["allowedIPs"] = Json::array({"0.0.0.0/0", "::/0"});
  Json settings = {
      {"secretKey", endpoint.str("private_key")},
      {"address", _splitList(endpoint.str("client_address"))},
      {"peers", Json::array({std::move(peer)})},
  };
  settings["mtu"] = _wireGuardMtu(endpoint);
  return {{"tag", tag}, {"protocol", "wireguard"}, {"settings", std::move(settings)}};
}

// Makes `outbound` reach its server through the outbound tagged `via`. WireGuard takes this in
// its stream settings too: the core no longer reads an outbound's "proxySettings".
void _dialVia(Json& outbound, const std::string& via) {
  outbound["streamSettings"]["sockopt"] = {{"dialerProxy", via}};
}

Json _sniffing(Json protocols) {
  return {{"enabled", true}, {"destOverride", std::move(protocols)}, {"routeOnly", true}};
}

// Both entries take only `login`: the socks one in SOCKS 5 (4 and 4a cannot carry a login) and
// in the HTTP requests it also serves, the HTTP one by Basic authentication.
Json _inbounds(const ProxyCredentials& login) {
  const Json accounts = Json::array({{{"user", login.user}, {"pass", login.password}}});
  return Json::array({
      {
          {"tag", "socks-in"},
          {"listen", "127.0.0.1"},
          {"port", kSocksPort},
          {"protocol", "socks"},
          {"settings", {{"udp", true}, {"auth", "password"}, {"accounts", accounts}}},
          {"sniffing", _sniffing(Json::array({"http", "tls", "quic"}))},
      },
      {
          {"tag", "http-in"},
          {"listen", "127.0.0.1"},
          {"port", kHttpPort},
          {"protocol", "http"},
          {"settings", {{"accounts", accounts}}},
          {"sniffing", _sniffing(Json::array({"http", "tls"}))},
      },
  });
}

Json _dns(const RoutingSettings& routing) {
  Json servers = Json::array();
  if (routing.mode != RoutingMode::all) {
    // The resolver for the direct domains; Xray cannot use regular expressions here.
    Json domains = Json::array();
    for (Json& domain : _meaningful(routing.directDomains)) {
      if (!domain.get_ref<const std::string&>().starts_with("regexp:")) {
        domains.push_back(std::move(domain));
      }
    }
    servers.push_back({
        {"address", kDirectResolver},
        {"domains", std::move(domains)},
        {"skipFallback", true},
    });
  }
  servers.push_back("1.1.1.1");
  return {{"tag", "dns-internal"}, {"servers", std::move(servers)}, {"queryStrategy", "UseIPv4"}};
}

Json _fieldRule(const Json& matchers, std::string_view outboundTag) {
  Json rule = {{"type", "field"}};
  for (const auto& [key, value] : matchers.items()) rule[key] = value;
  rule["outboundTag"] = outboundTag;
  return rule;
}

Json _rules(const RoutingSettings& routing) {
  Json rules = Json::array({
      _fieldRule({{"inboundTag", Json::array({"socks-in"})}, {"port", "53"}}, "dns-out"),
      _fieldRule({{"ip", Json::array({kDirectResolver})}}, "direct"),
      _fieldRule({{"inboundTag", Json::array({"dns-internal"})}}, kProxyTag),
      _fieldRule({{"ip", Json::array({"geoip:private"})}}, "direct"),
  });
  // A list whose entries are all empty or blank stays out: Xray rejects a rule that matches
  // nothing.
  auto addListRule = [&rules](std::string_view key, const std::vector<std::string>& entries,
                              std::string_view outboundTag) {
    Json list = _meaningful(entries);
    if (!list.empty()) rules.push_back(_fieldRule({{key, std::move(list)}}, outboundTag));
  };
  if (routing.blockAds) addListRule("domain", routing.blockDomains, "block");
  addListRule("domain", routing.proxyDomains, kProxyTag);
  switch (routing.mode) {
    case RoutingMode::list:
      rules.push_back(_fieldRule({{"network", "tcp,udp"}}, "direct"));
      break;
    case RoutingMode::ruDirect:
      addListRule("domain", routing.directDomains, "direct");
      addListRule("ip", routing.directIps, "direct");
      break;
    case RoutingMode::all:
      break;
  }
  return rules;
}

}  // namespace

namespace detail {

Json _outbound(const EndpointConfig& endpoint, const std::string& tag) {
  switch (endpoint.protocol) {
    case VpnProtocol::vlessReality:
    case VpnProtocol::vlessXhttp:
    case VpnProtocol::vlessWs:
      return _vlessOutbound(endpoint, tag);
    case VpnProtocol::wireguard:
      return _wireGuardOutbound(endpoint, tag);
    case VpnProtocol::openvpn:
      break;
  }
  throw ArgumentError("OpenVPN не обслуживается Xray");
}

}  // namespace detail

Json buildXrayConfig(std::span<const EndpointConfig> hops, const RoutingSettings& routing,
                     const ProxyCredentials& login) {
  bool hasOpenVpn = std::any_of(hops.begin(), hops.end(), [](const EndpointConfig& hop) {
    return hop.protocol == VpnProtocol::openvpn;
  });
  if (hops.empty() || hasOpenVpn) throw ArgumentError(std::string(kOnlyXrayHops));

  // Hop i is dialled through hop i-1, so only the first server is reached directly.
  std::vector<Json> chain;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    std::string tag = i + 1 == hops.size() ? std::string(kProxyTag) : _hopTag(i);
    Json outbound = detail::_outbound(hops[i], tag);
    if (i > 0) _dialVia(outbound, _hopTag(i - 1));
    chain.push_back(std::move(outbound));
  }
  // The exit comes first: Xray sends whatever no rule claims to the first outbound.
  std::rotate(chain.begin(), chain.end() - 1, chain.end());

  Json outbounds = Json::array();
  for (Json& outbound : chain) outbounds.push_back(std::move(outbound));
  outbounds.push_back(
      {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}});
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  outbounds.push_back({{"tag", "dns-out"}, {"protocol", "dns"}});

  return {
      {"log", {{"loglevel", "info"}}},
      {"inbounds", _inbounds(login)},
      {"outbounds", std::move(outbounds)},
      {"dns", _dns(routing)},
      {"routing", {{"domainStrategy", "IPIfNonMatch"}, {"rules", _rules(routing)}}},
  };
}

}  // namespace zolvo
