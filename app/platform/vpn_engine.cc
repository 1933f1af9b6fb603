#include "platform/vpn_engine.h"

#include "platform/desktop_engine.h"
#include "platform/paths.h"

namespace zolvo {

const char* stateLabel(VpnState state) {
  switch (state) {
    case VpnState::connecting:
      return "Подключение…";
    case VpnState::connected:
      return "Подключено";
    case VpnState::disconnecting:
      return "Отключение…";
    case VpnState::error:
      return "Ошибка";
    case VpnState::disconnected:
      break;
  }
  return "Отключено";
}

std::string_view stateName(VpnState state) {
  switch (state) {
    case VpnState::connecting:
      return "connecting";
    case VpnState::connected:
      return "connected";
    case VpnState::disconnecting:
      return "disconnecting";
    case VpnState::error:
      return "error";
    case VpnState::disconnected:
      break;
  }
  return "disconnected";
}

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
