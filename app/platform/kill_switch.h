#pragma once

// The kill switch's block: set, changed, read and lifted by the capability-holding helper in
// the cores folder, which takes only a fixed shape of values (guard/kill_switch.c). What the
// block lets out follows from the route: its servers, the tunnel's interface, the tunnel
// programs' own traffic by its mark, and the networks an OpenVPN route sends around the tunnel.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "platform/vpn_engine.h"

namespace zolvo {

// The routing mark of sing-box's own connections, which the block lets out: only a program
// that holds CAP_NET_ADMIN can mark its traffic.
inline constexpr std::uint32_t kTunnelMark = 0x7a76;

// A server the route reaches outside the tunnel.
struct RouteServer {
  std::string host;  // an address or a name
  std::uint16_t port = 0;
  std::vector<std::string> protocols;  // "tcp", "udp"

  bool operator==(const RouteServer&) const = default;
};

// The first Xray hop, or, for OpenVPN alone, its remotes and the proxies it goes through.
std::vector<RouteServer> routeServers(const ConnectRequest& request);
// The IPv4 networks an OpenVPN route sends around its tunnel (mode "РФ напрямую").
std::vector<std::string> routeDirectNetworks(const ConnectRequest& request);

// Everything the block lets out besides what it always does.
struct BlockShape {
  std::optional<std::string> interfaceName;  // the tunnel's, once known
  std::vector<RouteServer> servers;          // with addresses only
  std::vector<std::string> directNetworks;
  bool allowLan = false;
};

// The interface OpenVPN names in a line of its output ("TUN/TAP device tun0 opened").
std::optional<std::string> openVpnDevice(std::string_view line);

// The helper's arguments for `shape`.
std::vector<std::string> blockArguments(const BlockShape& shape);

class KillSwitch {
 public:
  explicit KillSwitch(std::string coresDir) : _cores(std::move(coresDir)) {}

  // Servers named by a host name are resolved first; a name that does not resolve (the block
  // itself keeps name lookups in) keeps the addresses it had last. Replaces any block in place.
  async::Task<void> set(BlockShape shape);
  async::Task<void> lift();
  async::Task<bool> inPlace();

 private:
  async::Task<std::vector<RouteServer>> _addresses(std::vector<RouteServer> servers);
  // The helper's standard output. When it fails: `failure`, why, and `advice`; a user who is
  // not allowed reads the gate's refusal instead, which says how to get the right.
  async::Task<std::string> _run(std::vector<std::string> arguments, std::string failure,
                                std::string advice = {});

  std::string _cores;
  std::map<std::string, std::vector<std::string>> _resolved;
};

}  // namespace zolvo
