#include "platform/desktop_engine.h"

namespace zolvo {

DesktopVpnEngine::DesktopVpnEngine(std::string supportDir, std::string coresDir)
    : _supportDir(std::move(supportDir)), _coresDir(std::move(coresDir)) {}

async::Task<bool> DesktopVpnEngine::prepare() {
  co_return true;
}

// The process orchestration is not built yet: a connect says so instead of pretending.
async::Task<void> DesktopVpnEngine::connect(ConnectRequest request) {
  setRequest(std::move(request));
  emit(VpnState::connecting);
  emit(VpnState::error, "Exception: движок туннеля ещё не собран в этой версии");
  co_return;
}

async::Task<void> DesktopVpnEngine::disconnect() {
  emit(VpnState::disconnecting);
  emit(VpnState::disconnected);
  co_return;
}

async::Task<Diagnosis> DesktopVpnEngine::diagnose() {
  co_return Diagnosis{false, "Диагностика недоступна", "Движок туннеля ещё не собран"};
}

async::Task<std::string> DesktopVpnEngine::collectLogs() {
  co_return std::string();
}

async::Task<void> DesktopVpnEngine::rememberLastRequest(std::vector<EndpointConfig>,
                                                        RoutingSettings, std::vector<std::string>) {
  co_return;
}

}  // namespace zolvo
