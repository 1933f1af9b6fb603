#pragma once

// The OpenVPN client configuration: the service's text, cleaned of what must not run as root,
// followed by the client's own directives.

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

// The configuration for the exit endpoint. The service's text ("ovpn") comes first, without
// the directives that would run programs, load code, write files as root, read credentials
// from local files, run a one-shot mode instead of a client, or take over the management
// interface; a proxy line keeps its server but loses its credentials file. Through Xray the
// service's own proxies go, and each <connection> block ends with the client's way through
// Xray, since such a block keeps only the settings in force where it stands. Then the client's
// block. The management interface asks for the password stored in `managementPasswordFile`;
// through Xray, its SOCKS entry takes the login stored in `socksAuthFile` (not read otherwise).
// Bad bypass hosts and networks are left out. Pure; ArgumentError when a password file's path
// is missing or cannot be written into a configuration line.
OvpnConfig buildOvpn(const std::vector<std::string>& bypassHosts, const EndpointConfig& exit,
                     const RoutingSettings& routing, const std::vector<std::string>& directCidrs,
                     bool viaXray, std::string_view managementPasswordFile,
                     std::string_view socksAuthFile = {});

// A fresh password for the management interface: 16 bytes from the kernel's CSPRNG, in hex.
std::string newManagementPassword();

namespace detail {

// Whether `s` is written as an IPv4 network: "a.b.c.d/n" with decimal digits only.
bool _isCidr(std::string_view s);
// "a.b.c.d/n" as "a.b.c.d" and the dotted mask of n; none when not a network or n > 32.
std::optional<std::string> _cidrToRoute(std::string_view s);

}  // namespace detail

}  // namespace zolvo
