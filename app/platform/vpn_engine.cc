#include "platform/vpn_engine.h"

#include "platform/desktop_engine.h"
#include "platform/paths.h"

namespace zolvo {

std::vector<EndpointConfig> ConnectRequest::xrayHops() const {
  if (!usesOpenVpn()) return hops;
  return {hops.begin(), hops.end() - 1};
}

void BaseVpnEngine::emit(VpnState state, std::optional<std::string> message) {
  _status = VpnStatus{state, std::move(message)};
  _statusStream.add(_status);
}

std::unique_ptr<BaseVpnEngine> VpnEngine::create() {
  return std::make_unique<DesktopVpnEngine>(paths::supportDir(), paths::coresDir());
}

}  // namespace zolvo
