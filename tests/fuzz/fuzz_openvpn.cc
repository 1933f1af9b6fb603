// The OpenVPN cleaner, which stands between the service's text and an OpenVPN that runs as
// root. The first byte says whether the route goes through Xray; the rest is the service's text.
// Cleaning is idempotent: a cleaned text, cleaned again, loses nothing more, so nothing the
// cleaner takes out survives in any spelling that its reading of OpenVPN's parser knows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/openvpn_config.h"

namespace {

using zolvo::Json;

constexpr std::string_view kMarker = "\n# --- добавлено клиентом ---\n";
// The client's way through Xray, which it adds at the end of every connection block.
constexpr std::string_view kClientProxy =
    "proto tcp-client\nsocks-proxy 127.0.0.1 10808 \"/run/zolvo/socks.txt\"\n</connection>";

// `text` without what the client added to its connection blocks.
std::string withoutClientProxies(std::string text) {
  const std::size_t added = kClientProxy.size() - std::string_view("</connection>").size();
  for (auto at = text.find(kClientProxy); at != std::string::npos;
       at = text.find(kClientProxy, at)) {
    text.erase(at, added);
  }
  return text;
}

struct Cleaned {
  std::string text;
  std::size_t dropped;
};

Cleaned clean(const std::string& ovpn, bool viaXray) {
  const zolvo::EndpointConfig exit(Json{{"id", 1},
                                        {"protocol", "openvpn"},
                                        {"name", "exit"},
                                        {"address", "vpn.example"},
                                        {"port", 1194},
                                        {"ovpn", ovpn}});
  const zolvo::OvpnConfig config = zolvo::buildOvpn(
      viaXray ? std::vector<std::string>{"198.51.100.1"} : std::vector<std::string>{}, exit,
      zolvo::RoutingSettings{}, {"10.0.0.0/8"}, viaXray, "/run/zolvo/management.pw",
      "/run/zolvo/socks.txt");
  const std::size_t block = config.text.rfind(kMarker);
  if (block == std::string::npos) std::abort();
  return {config.text.substr(0, block), config.droppedDirectives.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool viaXray = data[0] & 1;
  const std::string ovpn(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Cleaned once = clean(ovpn, viaXray);
  // Through Xray the client adds its own proxy to every connection block, which a second pass
  // would take for the service's and drop its login file; without Xray nothing is added.
  const Cleaned twice = clean(withoutClientProxies(once.text), false);
  if (twice.dropped != 0) std::abort();
  if (!viaXray && twice.text != once.text) std::abort();
  return 0;
}
