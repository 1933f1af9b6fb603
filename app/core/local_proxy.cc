#include "core/local_proxy.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace zolvo {

namespace {

// `bytes` bytes from the kernel's CSPRNG, in hex.
std::string _randomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  std::size_t filled = 0;
  while (filled < random.size()) {
    ssize_t n = getrandom(random.data() + filled, random.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : random) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

}  // namespace

ProxyCredentials newProxyCredentials() {
  return {_randomHex(16), _randomHex(16)};
}

}  // namespace zolvo
