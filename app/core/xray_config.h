#pragma once

// The configuration document of the Xray core: two local proxy entries that take the client's
// login, one outbound per hop chained through each other, the DNS module and the
// split-tunnelling rules.

#include <span>
#include <string>

#include "core/local_proxy.h"
#include "models/profile.h"

namespace zolvo {

// The document for the hops that Xray carries, first server first and exit last; its local
// entries take `login` only. Pure: reads only its arguments. Refuses an empty route or one with
// an OpenVPN hop (ArgumentError); a protocol parameter of the wrong JSON type is a FormatError.
Json buildXrayConfig(std::span<const EndpointConfig> hops, const RoutingSettings& routing,
                     const ProxyCredentials& login);

namespace detail {

// The outbound of one endpoint under `tag`, not yet chained. ArgumentError for OpenVPN.
Json _outbound(const EndpointConfig& endpoint, const std::string& tag);

}  // namespace detail

}  // namespace zolvo
