#pragma once

#include <string>
#include <vector>

namespace zolvo {

struct NetInterface {
  std::string name;
  std::vector<std::string> addresses;  // IPv4 and IPv6, as texts
};

// The system's network interfaces in the kernel's order, those without an address included.
// std::system_error on failure.
std::vector<NetInterface> listInterfaces();

// Loopback (127.0.0.0/8, ::1) or link-local (169.254.0.0/16, fe80::/10).
bool isLoopbackOrLinkLocal(const std::string& address);

}  // namespace zolvo
