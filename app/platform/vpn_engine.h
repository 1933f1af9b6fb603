#pragma once

// The contract between the application state and the tunnel engine.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/stream.h"
#include "async/task.h"
#include "models/profile.h"

namespace zolvo {

// The order is the member index that screens use to choose labels.
enum class VpnState { disconnected, connecting, connected, disconnecting, error };

// The state's text for the user (under the power button, in the tray) and its plain name.
const char* stateLabel(VpnState state);
std::string_view stateName(VpnState state);

struct VpnStatus {
  VpnState state = VpnState::disconnected;
  std::optional<std::string> message;  // with `error`: the failure text

  bool operator==(const VpnStatus&) const = default;
};

// The initial status of the engine and of the application state.
inline const VpnStatus kDisconnected{};

// The kill switch as the user set it: while on, nothing leaves outside the tunnel from the
// connect on, through gaps and failures, until the block is lifted.
struct KillSwitchSettings {
  bool on = false;
  bool allowLan = false;  // the local network stays reachable outside the tunnel

  bool operator==(const KillSwitchSettings&) const = default;
};

struct ConnectRequest {
  std::vector<EndpointConfig> hops;  // first server reached first; never empty
  RoutingSettings routing;
  std::vector<std::string> directCidrs;  // IPv4 networks routed outside an OpenVPN tunnel
  KillSwitchSettings killSwitch;

  const EndpointConfig& exit() const { return hops.back(); }
  bool usesOpenVpn() const { return exit().protocol == VpnProtocol::openvpn; }
  // Only the last position decides: an OpenVPN hop elsewhere stays for Xray, which refuses it.
  std::vector<EndpointConfig> xrayHops() const;
};

struct Diagnosis {
  bool ok = false;
  std::string summary;
  std::string details;
};

class BaseVpnEngine {
 public:
  BaseVpnEngine() = default;
  BaseVpnEngine(const BaseVpnEngine&) = delete;
  BaseVpnEngine& operator=(const BaseVpnEngine&) = delete;
  virtual ~BaseVpnEngine() = default;

  // Whether the system allows a tunnel now.
  virtual async::Task<bool> prepare() = 0;
  // Emits `connecting` before its first wait and ends after `connected` or `error`, or silently
  // when a later connect or disconnect took over. Never fails towards the caller.
  virtual async::Task<void> connect(ConnectRequest request) = 0;
  virtual async::Task<void> disconnect() = 0;
  // While connected: the checks a connect runs before `connected`, again on the tunnel in place.
  // Fails with the text a failed connect shows.
  virtual async::Task<void> checkConnection() = 0;
  // The block of the kill switch, held in the kernel: it outlives the engine and the client.
  // A connect with the switch on sets it for its route; only liftBlock() removes it. With the
  // switch off, changeBlock() lifts it too; with it on, it keeps the route and changes the rest.
  // All fail with the text the user is shown.
  virtual async::Task<void> changeBlock(KillSwitchSettings settings) = 0;
  virtual async::Task<void> liftBlock() = 0;
  // Whether a block is in place, this run's or one a run before it left.
  virtual async::Task<bool> blockInPlace() = 0;
  // Whether a block is in place as far as the engine knows: one it set or found, not lifted.
  virtual bool blockHeld() const = 0;
  virtual async::Task<Diagnosis> diagnose() = 0;
  virtual async::Task<std::string> collectLogs() = 0;
  virtual async::Task<void> rememberLastRequest(std::vector<EndpointConfig> hops,
                                                RoutingSettings routing,
                                                std::vector<std::string> directCidrs) = 0;

  const VpnStatus& status() const { return _status; }
  const std::optional<ConnectRequest>& request() const { return _request; }
  async::BroadcastStream<VpnStatus>& statusStream() { return _statusStream; }

 protected:
  // Stores the status at once; listeners receive it on a later loop turn.
  void emit(VpnState state, std::optional<std::string> message = std::nullopt);
  void setRequest(ConnectRequest request) { _request = std::move(request); }

 private:
  VpnStatus _status = kDisconnected;
  std::optional<ConnectRequest> _request;
  async::BroadcastStream<VpnStatus> _statusStream;
};

namespace VpnEngine {
// The one engine of the process: the desktop engine in its initial state.
std::unique_ptr<BaseVpnEngine> create();
}  // namespace VpnEngine

}  // namespace zolvo
