#pragma once

// Xray's local entries on 127.0.0.1 and the login they take. The login is made afresh for every
// connect and handed only to the client's own programs and probes: other local users and
// programs are refused.

#include <cstdint>
#include <string>

namespace zolvo {

inline constexpr std::uint16_t kSocksPort = 10808;
inline constexpr std::uint16_t kHttpPort = 10809;

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// 16 bytes from the kernel's CSPRNG for each, in hex.
ProxyCredentials newProxyCredentials();

}  // namespace zolvo
