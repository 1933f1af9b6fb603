// The OpenVPN cleaner, which stands between the service's text and an OpenVPN that runs as
// root. The first byte says whether the route goes through Xray; the rest is the service's text.
// Cleaning is idempotent: a cleaned text, cleaned again, loses nothing more, so whatever passes
// is on the list of client directives in every spelling that the cleaner's reading of OpenVPN's
// parser knows. The only change a second pass makes is the client's connection settings at the
// end of each connection block, once more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/openvpn_config.h"

namespace {

using zolvo::Json;

constexpr std::string_view kMarker = "\n# --- добавлено клиентом ---\n";
constexpr std::string_view kConnectionSettings = "nobind\nserver-poll-timeout 10\n";

struct Cleaned {
  std::string text;  // the service's part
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
      zolvo::RoutingSettings{}, {"10.0.0.0/8"}, viaXray, "/run/zolvo/openvpn.sock");
  const std::size_t block = config.text.rfind(kMarker);
  if (block == std::string::npos) std::abort();
  for (const zolvo::OvpnRemote& remote : zolvo::ovpnRemotes(config.text)) {
    if (remote.port == 0) std::abort();
  }
  return {config.text.substr(0, block), config.droppedDirectives.size()};
}

std::string withoutConnectionSettings(std::string text) {
  for (std::size_t at; (at = text.find(kConnectionSettings)) != std::string::npos;) {
    text.erase(at, kConnectionSettings.size());
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool viaXray = data[0] & 1;
  const std::string ovpn(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Cleaned once = clean(ovpn, viaXray);
  // Through Xray the connection blocks also get the client's way through Xray, which a second
  // pass without Xray takes as the service's own settings and keeps.
  const Cleaned twice = clean(once.text, false);
  if (twice.dropped != 0) std::abort();
  if (withoutConnectionSettings(twice.text) != withoutConnectionSettings(once.text)) std::abort();
  return 0;
}
