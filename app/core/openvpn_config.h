#pragma once

// The OpenVPN client configuration: the service's text, reduced to the client settings that
// cannot turn an OpenVPN running as root against the machine, followed by the client's own
// directives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/profile.h"

namespace zolvo {

struct OvpnConfig {
  std::string text;
  // What was taken out of the service's text, one entry per directive or line, e.g.
  // "строка 4: up". Names and line numbers only: inline blocks may hold keys.
  std::vector<std::string> droppedDirectives;
};

// The configuration for the exit endpoint. The service's text ("ovpn") comes first, with only
// the directives of a client on a list of its own: connection, tunnel, route, timer, crypto and
// compression settings, with keys, certificates and credentials as inline blocks only, never as
// files. Anything else is left out (blanked), so that a service that sends something new still
// connects when the rest suffices. A proxy of the service's keeps its server but loses its
// credentials file, and is left out through Xray. The longest exit notification is cut down.
// Each <connection> block ends with the client's settings for a connection (no local port, a
// bound on connecting, the way through Xray), since such a block keeps only the settings in
// force where it stands. Then the client's block: OpenVPN connects to the client's management
// listener at the Unix socket `managementSocket` and asks it for any password the text lacks.
// Bad bypass hosts and networks are left out. Pure; ArgumentError when the socket's path cannot
// be written into a configuration line.
OvpnConfig buildOvpn(const std::vector<std::string>& bypassHosts, const EndpointConfig& exit,
                     const RoutingSettings& routing, const std::vector<std::string>& directCidrs,
                     bool viaXray, std::string_view managementSocket);

// A server that a configuration text connects to, as OpenVPN reads it.
struct OvpnRemote {
  std::string host;
  std::uint16_t port = 1194;
  bool tcp = false;  // TCP, else UDP

  bool operator==(const OvpnRemote&) const = default;
};

// The servers of a configuration text in the order they are tried: the "remote" lines of each
// <connection> block or of the whole text, with the port and protocol in force for each.
// Entries whose port is no number are left out. Reads any text; meant for buildOvpn's.
std::vector<OvpnRemote> ovpnRemotes(std::string_view text);

namespace detail {

// Whether `s` is written as an IPv4 network: "a.b.c.d/n" with decimal digits only.
bool _isCidr(std::string_view s);
// "a.b.c.d/n" as "a.b.c.d" and the dotted mask of n; none when not a network or n > 32.
std::optional<std::string> _cidrToRoute(std::string_view s);

}  // namespace detail

}  // namespace zolvo
