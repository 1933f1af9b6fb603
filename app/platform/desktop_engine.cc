#include "platform/desktop_engine.h"

#include <cerrno>
#include <chrono>

#include <glib.h>

#include "async/file.h"
#include "async/loop.h"
#include "async/net.h"
#include "async/timeout.h"
#include "core/singbox_config.h"
#include "core/xray_config.h"
#include "platform/net_interfaces.h"
#include "platform/program_logs.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFirstInterfaceName = "zolvovpn-tun";
constexpr const char* kTunAddress = "172.19.0.1";
constexpr std::uint16_t kSocksPort = 10808;

constexpr int kPortAttempts = 30;
constexpr auto kPortAttemptLimit = 200ms;
constexpr auto kPortPause = 200ms;
constexpr int kSingboxAttempts = 2;
constexpr int kTunPolls = 40;
constexpr auto kTunPoll = 500ms;
constexpr auto kTunSettle = 700ms;
constexpr auto kExitWait = 5s;

std::string _failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Exception";
  }
}

bool _tunPresent(const std::string& name) {
  for (const NetInterface& interface : listInterfaces()) {
    if (interface.name == name) return true;
    for (const std::string& address : interface.addresses) {
      if (address == kTunAddress) return true;
    }
  }
  return false;
}

}  // namespace

DesktopVpnEngine::DesktopVpnEngine(std::string supportDir, std::string coresDir,
                                   ProbeTargets probes)
    : _support(std::move(supportDir)), _cores(std::move(coresDir)), _probes(std::move(probes)) {}

async::Task<bool> DesktopVpnEngine::prepare() {
  co_return true;
}

async::Task<void> DesktopVpnEngine::connect(ConnectRequest request) {
  _stopping = false;
  const std::uint64_t g = ++_generation;
  setRequest(request);
  emit(VpnState::connecting);
  std::exception_ptr failure;
  try {
    co_await _attempt(std::move(request), g);
  } catch (const _Cancelled&) {
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || _generation != g) co_return;
  const std::string text = _failureText(failure);
  co_await _killAll();
  // A disconnect or connect that came during the clean-up owns the status now.
  if (_generation != g) co_return;
  emit(VpnState::error, text);
}

async::Task<void> DesktopVpnEngine::_attempt(ConnectRequest request, std::uint64_t g) {
  const std::string supportDir = _prepareSupportDir();
  _logsDir = supportDir + "/logs";
  deleteOldLogs(*_logsDir);
  _ensureCurrent(g);

  const std::vector<EndpointConfig> xrayHops = request.xrayHops();
  if (!xrayHops.empty()) {
    // Behind OpenVPN, Xray only carries OpenVPN's own connection; OpenVPN splits the traffic.
    RoutingSettings routing = request.routing;
    if (request.usesOpenVpn()) routing.mode = RoutingMode::all;
    co_await _startXray(supportDir, buildXrayConfig(xrayHops, routing), g);
    _ensureCurrent(g);
  }
  if (request.usesOpenVpn()) {
    co_await _startOpenVpn(supportDir, std::move(request), g);
    co_return;
  }
  co_await _startSingbox(supportDir, g);
  _ensureCurrent(g);
  co_await _checkTunnel();
  co_await _checkSystemPath();
  _ensureCurrent(g);
  emit(VpnState::connected);
}

std::string DesktopVpnEngine::_prepareSupportDir() {
  if (g_mkdir_with_parents(_support.c_str(), 0700) != 0) {
    const int code = errno;
    throw async::GioError(g_error_new(G_FILE_ERROR, g_file_error_from_errno(code), "%s: %s",
                                      _support.c_str(), g_strerror(code)));
  }
  return _support;
}

void DesktopVpnEngine::_ensureCurrent(std::uint64_t g) const {
  if (_generation != g) throw _Cancelled{};
}

async::ProcessOptions DesktopVpnEngine::_xrayOptions(const std::string& config) const {
  return {.argv = {_core("xray"), "run", "-c", config},
          .environment = {{"XRAY_LOCATION_ASSET", _coresDir()}},
          .workingDirectory = {}};
}

async::ProcessOptions DesktopVpnEngine::_singboxOptions(const std::string& config) const {
  return {.argv = {_core("sing-box"), "run", "-c", config},
          .environment = {},
          .workingDirectory = _coresDir()};
}

std::shared_ptr<async::Process> DesktopVpnEngine::_own(std::shared_ptr<async::Process> process,
                                                       std::uint64_t g) {
  if (_generation == g) return process;
  process->terminate();
  throw _Cancelled{};
}

async::Task<void> DesktopVpnEngine::_startXray(std::string supportDir, Json document,
                                               std::uint64_t g) {
  const std::string path = supportDir + "/xray.json";
  co_await async::replaceFile(path, document.dump());
  auto process = _own(async::Process::start(_xrayOptions(path)), g);
  _adopt(std::move(process), "xray");
  co_await _waitPort();
}

async::Task<void> DesktopVpnEngine::_waitPort() {
  for (int attempt = 1;; ++attempt) {
    bool open = false;
    try {
      auto connection = co_await async::connectTcp("127.0.0.1", kSocksPort, kPortAttemptLimit);
      connection.close();
      open = true;
    } catch (const std::exception&) {
    }
    if (open) co_return;
    // The watcher clears the field once Xray has ended.
    if (!_xray) throw AppException("xray завершился при запуске — проверьте конфиг");
    if (attempt == kPortAttempts) throw AppException("xray не открыл порт 10808");
    co_await async::sleep(kPortPause);
  }
}

async::Task<void> DesktopVpnEngine::_startSingbox(std::string supportDir, std::uint64_t g) {
  std::optional<std::string> lastError;
  for (int attempt = 0; attempt < kSingboxAttempts; ++attempt) {
    _ensureCurrent(g);
    if (attempt == 0) {
      _interfaceName = kFirstInterfaceName;
    } else {
      // A name of its own in case the first one is stuck in the system.
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      _interfaceName = "zolvovpn-" + std::to_string(now.count() % 100000);
    }
    const std::string path = supportDir + "/singbox.json";
    co_await async::replaceFile(path, singboxConfig(_interfaceName).dump());
    auto process = _own(async::Process::start(_singboxOptions(path)), g);
    ProgramRef program = _adopt(process, "sing-box");
    const bool up = co_await _waitTun(process);
    if (up) co_return;
    _ensureCurrent(g);
    process->terminate();
    // Once the watcher is done, sing-box's last words are in its log.
    co_await _watchedWithin(std::vector<ProgramRef>(1, program), kExitWait);
    lastError = _lastSingboxError();
  }
  std::string text = "Не удалось создать сетевой адаптер VPN";
  if (lastError) text += " (" + *lastError + ")";
  text +=
      ". Переустановите пакет Zolvo VPN или выполните: sudo setcap "
      "cap_net_admin,cap_net_bind_service,cap_net_raw+ep " +
      _core("sing-box") + ". Журнал: " + _logsPathText();
  throw AppException(text);
}

async::Task<bool> DesktopVpnEngine::_waitTun(std::shared_ptr<async::Process> process) {
  for (int poll = 0; poll < kTunPolls && !process->hasExited(); ++poll) {
    co_await async::sleep(kTunPoll);
    if (_tunPresent(_interfaceName)) {
      co_await async::sleep(kTunSettle);
      co_return !process->hasExited();
    }
  }
  co_return false;
}

std::optional<std::string> DesktopVpnEngine::_lastSingboxError() const {
  if (!_logsDir) return std::nullopt;
  return lastSingboxError(*_logsDir + "/sing-box.log");
}

async::Task<void> DesktopVpnEngine::disconnect() {
  ++_generation;
  emit(VpnState::disconnecting);
  co_await _killAll();
  emit(VpnState::disconnected);
}

async::Task<void> DesktopVpnEngine::rememberLastRequest(std::vector<EndpointConfig>,
                                                        RoutingSettings, std::vector<std::string>) {
  co_return;
}

}  // namespace zolvo
