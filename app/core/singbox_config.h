#pragma once

// The configuration document of sing-box: a TUN interface that takes the whole system's traffic
// and hands every connection to Xray's local SOCKS entry with the client's login. Split
// tunnelling happens behind that entry, so the document depends on nothing but the interface
// name, the login and, when given, the routing mark of sing-box's own connections, by which
// the kill switch lets them out.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/local_proxy.h"
#include "models/profile.h"

namespace zolvo {

Json singboxConfig(std::string_view interfaceName, const ProxyCredentials& login,
                   std::optional<std::uint32_t> routingMark = std::nullopt);

}  // namespace zolvo
