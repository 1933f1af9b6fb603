#include "core/singbox_config.h"

namespace zolvo {

Json singboxConfig(std::string_view interfaceName, const ProxyCredentials& login,
                   std::optional<std::uint32_t> routingMark) {
  Json tun = {
      {"type", "tun"},
      {"tag", "tun-in"},
      {"interface_name", interfaceName},
      {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
      {"mtu", 9000},
      {"auto_route", true},
      {"strict_route", true},
      {"stack", "mixed"},
  };
  Json outbounds = Json::array({
      {
          {"type", "socks"},
          {"tag", "xray"},
          {"server", "127.0.0.1"},
          {"server_port", kSocksPort},
          {"version", "5"},
          {"username", login.user},
          {"password", login.password},
      },
      {{"type", "direct"}, {"tag", "direct"}},
  });
  Json dns = {
      {"servers", Json::array({{
                      {"type", "https"},
                      {"tag", "remote"},
                      {"server", "1.1.1.1"},
                      {"detour", "xray"},
                  }})},
      {"final", "remote"},
      {"strategy", "ipv4_only"},
  };
  Json rules = Json::array({
      {{"action", "sniff"}},
      {{"protocol", "dns"}, {"action", "hijack-dns"}},
      // The tunnel programs' own connections must not loop back into the TUN.
      {{"process_name", Json::array({"xray", "xray.exe", "openvpn", "openvpn.exe"})},
       {"outbound", "direct"}},
      {{"ip_is_private", true}, {"outbound", "direct"}},
  });
  Json route = {{"auto_detect_interface", true}};
  if (routingMark) route["default_mark"] = *routingMark;
  route["final"] = "xray";
  route["rules"] = std::move(rules);
  return {
      {"log", {{"level", "warn"}}},        {"inbounds", Json::array({std::move(tun)})},
      {"outbounds", std::move(outbounds)}, {"dns", std::move(dns)},
      {"route", std::move(route)},
  };
}

}  // namespace zolvo
