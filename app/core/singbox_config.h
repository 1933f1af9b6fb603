#pragma once

// The configuration document of sing-box: a TUN interface that takes the whole system's traffic
// and hands every connection to Xray's local SOCKS entry with the client's login. Split
// tunnelling happens behind that entry, so the document depends on nothing but the interface
// name and the login.

#include <string_view>

#include "core/local_proxy.h"
#include "models/profile.h"

namespace zolvo {

Json singboxConfig(std::string_view interfaceName, const ProxyCredentials& login);

}  // namespace zolvo
