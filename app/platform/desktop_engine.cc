#include "platform/desktop_engine.h"

#include <chrono>

#include "async/file.h"
#include "async/loop.h"
#include "async/net.h"
#include "async/timeout.h"
#include "core/singbox_config.h"
#include "core/xray_config.h"
#include "platform/core_gate.h"
#include "platform/net_interfaces.h"
#include "platform/paths.h"
#include "platform/program_logs.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFirstInterfaceName = "zolvovpn-tun";
constexpr const char* kTunAddress = "172.19.0.1";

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

// sing-box's error when it could not open the TUN device: "open /dev/net/tun: permission
// denied" (a device node closed to the user), unlike a missing capability ("operation not
// permitted").
bool _tunDeviceClosed(std::string_view errorLine) {
  std::string lower(errorLine);
  for (char& c : lower) c = g_ascii_tolower(c);
  return lower.find("/dev/net/tun") != std::string::npos &&
         lower.find("permission denied") != std::string::npos;
}

}  // namespace

std::string DesktopVpnEngine::_portTakenText(std::uint16_t port) {
  return "Порт 127.0.0.1:" + std::to_string(port) +
         " занят другой программой. Закройте её и подключитесь снова";
}

DesktopVpnEngine::DesktopVpnEngine(std::string supportDir, std::string coresDir,
                                   ProbeTargets probes)
    : _support(std::move(supportDir)),
      _cores(std::move(coresDir)),
      _probes(std::move(probes)),
      _records(_support + "/cores.pid", {_core("xray"), _core("sing-box")}),
      _killSwitch(_cores) {
  // What a run that crashed left running goes before anything new is started.
  _records.signalLeftovers();
}

async::Task<bool> DesktopVpnEngine::prepare() {
  co_return true;
}

async::Task<void> DesktopVpnEngine::connect(ConnectRequest request) {
  std::erase_if(_attempts, [](const AttemptRef& earlier) { return _ended(*earlier); });
  auto attempt = std::make_shared<Attempt>();
  attempt->generation = ++_generation;
  attempt->proxyLogin = newProxyCredentials();
  _current = attempt;
  _attempts.push_back(attempt);
  setRequest(request);
  emit(VpnState::connecting);
  std::exception_ptr failure;
  try {
    co_await _attempt(attempt, std::move(request));
  } catch (const _Cancelled&) {
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || _generation != attempt->generation) co_return;
  const std::string text = _failureText(failure);
  co_await _killAll(attempt);
  // A disconnect or connect that came during the clean-up owns the status now.
  if (_generation != attempt->generation) co_return;
  emit(VpnState::error, text);
}

bool DesktopVpnEngine::_ended(const Attempt& attempt) {
  if (!attempt.stopping) return false;
  for (const RunningRef& running : attempt.programs) {
    if (running && !running->watched.isCompleted()) return false;
  }
  return true;
}

async::Task<void> DesktopVpnEngine::_attempt(AttemptRef attempt, ConnectRequest request) {
  // Before anything starts: from here on nothing leaves outside the tunnel.
  if (request.killSwitch.on) {
    // OpenVPN names its interface only once it has opened it.
    std::optional<std::string> interface;
    if (!request.usesOpenVpn()) interface = kFirstInterfaceName;
    co_await _block(request, std::move(interface));
    _ensureCurrent(attempt);
  }
  const std::string supportDir = _prepareSupportDir();
  _logsDir = supportDir + "/logs";
  deleteOldLogs(*_logsDir);
  _ensureCurrent(attempt);
  // The ports are fixed: the programs of earlier attempts, and of a run that crashed, go first.
  const std::vector<AttemptRef> attempts = _attempts;
  for (const AttemptRef& earlier : attempts) {
    if (earlier != attempt) co_await _killAll(earlier);
  }
  co_await _records.endLeftovers();
  _ensureCurrent(attempt);

  const std::vector<EndpointConfig> xrayHops = request.xrayHops();
  if (!xrayHops.empty()) {
    // Behind OpenVPN, Xray only carries OpenVPN's own connection; OpenVPN splits the traffic.
    RoutingSettings routing = request.routing;
    if (request.usesOpenVpn()) routing.mode = RoutingMode::all;
    co_await _startXray(attempt, supportDir,
                        buildXrayConfig(xrayHops, routing, attempt->proxyLogin));
    _ensureCurrent(attempt);
  }
  if (request.usesOpenVpn()) {
    co_await _startOpenVpn(attempt, supportDir, std::move(request));
    co_return;
  }
  co_await _startSingbox(attempt, supportDir);
  _ensureCurrent(attempt);
  co_await _checkTunnel(attempt);
  co_await _checkSystemPath();
  _ensureCurrent(attempt);
  co_await _ensureRunning(attempt);
  _ensureCurrent(attempt);
  emit(VpnState::connected);
}

async::Task<void> DesktopVpnEngine::checkConnection() {
  const AttemptRef attempt = _current;
  if (!attempt) throw AppException("нет подключения");
  if (attempt->slot(Program::openvpn)) {
    co_await _confirmOpenVpn(attempt);
  } else {
    co_await _checkTunnel(attempt);
    co_await _checkSystemPath();
  }
  co_await _ensureRunning(attempt);
}

std::string DesktopVpnEngine::_prepareSupportDir() {
  paths::ensurePrivateDirectory(_support);
  return _support;
}

void DesktopVpnEngine::_ensureCurrent(const AttemptRef& attempt) const {
  if (_generation != attempt->generation) throw _Cancelled{};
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

async::Task<std::optional<std::uint16_t>> DesktopVpnEngine::_takenPort() {
  for (std::uint16_t port : {kSocksPort, kHttpPort}) {
    bool answers = false;
    try {
      auto connection = co_await async::connectTcp("127.0.0.1", port, kPortAttemptLimit);
      connection.close();
      answers = true;
    } catch (const std::exception&) {
    }
    if (answers) co_return port;
  }
  co_return std::nullopt;
}

async::Task<void> DesktopVpnEngine::_ensurePortsFree() {
  const std::optional<std::uint16_t> taken = co_await _takenPort();
  if (taken) throw AppException(_portTakenText(*taken));
}

async::Task<void> DesktopVpnEngine::_startXray(AttemptRef attempt, std::string supportDir,
                                               Json document) {
  const std::string path = supportDir + "/xray.json";
  co_await async::replaceFile(path, document.dump());
  // Another program on Xray's ports would answer in its place.
  co_await _ensurePortsFree();
  _ensureCurrent(attempt);
  _start(attempt, Program::xray, _xrayOptions(path));
  co_await _waitPort(attempt);
}

async::Task<void> DesktopVpnEngine::_waitPort(AttemptRef attempt) {
  const std::shared_ptr<async::Process> xray = attempt->slot(Program::xray)->process;
  for (int attempt = 1;; ++attempt) {
    bool open = false;
    try {
      auto connection = co_await async::connectTcp("127.0.0.1", kSocksPort, kPortAttemptLimit);
      connection.close();
      open = true;
    } catch (const std::exception&) {
    }
    if (open) break;
    if (xray->hasExited()) throw AppException("xray завершился при запуске — проверьте конфиг");
    if (attempt == kPortAttempts) throw AppException("xray не открыл порт 10808");
    co_await async::sleep(kPortPause);
  }
  // The port may have answered for a program that took it after the check above.
  co_await _ensureRunning(std::move(attempt));
}

async::Task<void> DesktopVpnEngine::_ensureRunning(AttemptRef attempt) {
  for (Program program : kPrograms) {
    const RunningRef& running = attempt->slot(program);
    if (!running || !running->process->hasExited()) continue;
    const std::optional<std::uint16_t> taken =
        program == Program::xray ? co_await _takenPort() : std::nullopt;
    if (taken) throw AppException(_portTakenText(*taken));
    const int code = co_await running->process->exit();
    throw AppException(std::string(programName(program)) + " неожиданно завершился (код " +
                       std::to_string(code) + ")");
  }
}

async::Task<void> DesktopVpnEngine::_startSingbox(AttemptRef attempt, std::string supportDir) {
  std::optional<std::string> lastError;
  for (int round = 0; round < kSingboxAttempts; ++round) {
    _ensureCurrent(attempt);
    if (round == 0) {
      _interfaceName = kFirstInterfaceName;
    } else {
      // A name of its own in case the first one is stuck in the system.
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      _interfaceName = "zolvovpn-" + std::to_string(now.count() % 100000);
    }
    if (round > 0 && request() && request()->killSwitch.on) {
      std::optional<std::string> interface = _interfaceName;
      co_await _block(*request(), std::move(interface));
      _ensureCurrent(attempt);
    }
    const std::string path = supportDir + "/singbox.json";
    co_await async::replaceFile(
        path, singboxConfig(_interfaceName, attempt->proxyLogin, kTunnelMark).dump());
    const RunningRef running = _start(attempt, Program::singbox, _singboxOptions(path));
    const bool up = co_await _waitTun(running->process);
    if (up) co_return;
    _ensureCurrent(attempt);
    running->process->terminate();
    // Once the watcher is done, sing-box's last words are in its log.
    co_await _watchedWithin(std::vector<RunningRef>(1, running), kExitWait);
    // The gate refused this user: a second try would be refused the same way.
    if (running->process->hasExited()) {
      const int code = co_await running->process->exit();
      if (code == kGateRefused) throw AppException(gateRefusedText());
    }
    lastError = co_await _lastSingboxErrorLine();
  }
  std::string text = "Не удалось создать сетевой адаптер VPN";
  if (lastError) text += " (" + std::string(errorCause(*lastError)) + ")";
  if (lastError && _tunDeviceClosed(*lastError)) {
    // The capabilities are there; the device node itself is not open to the user.
    text += ": устройство /dev/net/tun закрыто для пользователя " + std::string(g_get_user_name()) +
            ". Обычно оно открыто всем (crw-rw-rw-); администратор вернёт это командой: sudo "
            "chmod 0666 /dev/net/tun";
  } else {
    text +=
        ". Переустановите пакет Zolvo VPN или выполните: sudo setcap "
        "cap_net_admin,cap_net_bind_service,cap_net_raw+ep " +
        _core("sing-box");
  }
  throw AppException(text + ". Журнал: " + _logsPathText());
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

async::Task<std::optional<std::string>> DesktopVpnEngine::_lastSingboxErrorLine() const {
  if (!_logsDir) co_return std::nullopt;
  co_return co_await lastSingboxErrorLine(*_logsDir + "/sing-box.log");
}

async::Task<void> DesktopVpnEngine::disconnect() {
  const std::uint64_t g = ++_generation;
  emit(VpnState::disconnecting);
  if (_current) co_await _killAll(_current);
  // A connect that came meanwhile owns the status now.
  if (_generation == g) emit(VpnState::disconnected);
}

async::Task<void> DesktopVpnEngine::_block(ConnectRequest request,
                                           std::optional<std::string> interface) {
  BlockShape shape{.interfaceName = std::move(interface),
                   .servers = routeServers(request),
                   .directNetworks = routeDirectNetworks(request),
                   .allowLan = request.killSwitch.allowLan};
  co_await _killSwitch.set(shape);
  _blockShape = std::move(shape);
}

async::Task<void> DesktopVpnEngine::changeBlock(KillSwitchSettings settings) {
  if (std::optional<ConnectRequest> changed = request()) {
    // Later attempts of a recovery follow the new settings.
    changed->killSwitch = settings;
    setRequest(std::move(*changed));
  }
  if (!settings.on) {
    co_await liftBlock();
    co_return;
  }
  const VpnState state = status().state;
  if (_blockShape) {
    BlockShape shape = *_blockShape;
    shape.allowLan = settings.allowLan;
    co_await _killSwitch.set(shape);
    _blockShape = std::move(shape);
  } else if ((state == VpnState::connected || state == VpnState::connecting) && request()) {
    const bool openVpn = request()->usesOpenVpn();
    std::optional<std::string> interface;
    if (!openVpn) interface = _interfaceName;
    if (openVpn && _current) interface = _current->openVpnDevice;
    co_await _block(*request(), std::move(interface));
  }
}

async::Task<void> DesktopVpnEngine::liftBlock() {
  co_await _killSwitch.lift();
  _blockShape.reset();
}

async::Task<bool> DesktopVpnEngine::blockInPlace() {
  const bool found = co_await _killSwitch.inPlace();
  // A block a run before this one left: nothing of ours runs behind it.
  if (found && !_blockShape) _blockShape = BlockShape{};
  if (!found) _blockShape.reset();
  co_return found;
}

async::Task<void> DesktopVpnEngine::rememberLastRequest(std::vector<EndpointConfig>,
                                                        RoutingSettings, std::vector<std::string>) {
  co_return;
}

}  // namespace zolvo
