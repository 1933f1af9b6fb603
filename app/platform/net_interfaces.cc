#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <gio/gio.h>

namespace zolvo {

namespace {

std::string _addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw =
      address->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  inet_ntop(address->sa_family, raw, text, sizeof text);
  return text;
}

}  // namespace

std::vector<NetInterface> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  std::vector<NetInterface> interfaces;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    auto known = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const NetInterface& i) { return i.name == entry->ifa_name; });
    if (known == interfaces.end()) {
      interfaces.push_back({entry->ifa_name, {}});
      known = interfaces.end() - 1;
    }
    const sockaddr* address = entry->ifa_addr;
    if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
      known->addresses.push_back(_addressText(address));
    }
  }
  freeifaddrs(list);
  return interfaces;
}

bool isLoopbackOrLinkLocal(const std::string& address) {
  GInetAddress* parsed = g_inet_address_new_from_string(address.c_str());
  if (!parsed) return false;
  const bool result =
      g_inet_address_get_is_loopback(parsed) || g_inet_address_get_is_link_local(parsed);
  g_object_unref(parsed);
  return result;
}

}  // namespace zolvo
