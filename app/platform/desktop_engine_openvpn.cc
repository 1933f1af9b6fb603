// The OpenVPN route: OpenVPN makes its own tunnel, started with superuser rights. It connects to
// the management interface that the attempt holds open, which confirms the tunnel, stops it,
// and, by closing when the client ends, ends OpenVPN with the client.

#include <glib.h>

#include "async/file.h"
#include "async/spawn.h"
#include "async/timeout.h"
#include "core/openvpn_config.h"
#include "platform/desktop_engine.h"
#include "platform/program_logs.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 45s;
constexpr auto kManagementConnectLimit = 2s;
constexpr auto kStopLimit = 5s;
constexpr std::uint16_t kManagementPort = 17505;

async::Task<void> _settled(async::Completer<void> result) {
  co_await result.wait();
}

std::string _trimmed(std::string_view text) {
  gchar* copy = g_strstrip(g_strndup(text.data(), text.size()));
  std::string trimmed(copy);
  g_free(copy);
  return trimmed;
}

bool _contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

async::ProcessOptions _idOptions() {
  return {.argv = {"id", "-u"}, .environment = {}, .workingDirectory = {}};
}

}  // namespace

async::ProcessOptions DesktopVpnEngine::_openVpnOptions(const std::string& program,
                                                        const std::string& config,
                                                        bool elevate) const {
  async::ProcessOptions options{
      .argv = {program, "--config", config}, .environment = {}, .workingDirectory = {}};
  if (elevate) options.argv.insert(options.argv.begin(), "pkexec");
  return options;
}

async::Task<void> DesktopVpnEngine::_startOpenVpn(AttemptRef attempt, std::string supportDir,
                                                  ConnectRequest request) {
  const std::vector<EndpointConfig> xrayHops = request.xrayHops();
  const bool viaXray = !xrayHops.empty();
  std::vector<std::string> bypassHosts;
  if (viaXray) bypassHosts.push_back(xrayHops.front().address);

  // A fresh password for every start keeps the management port closed to other local users.
  const std::string password = newManagementPassword();
  const std::string passwordFile = supportDir + "/openvpn-management.txt";
  co_await async::replaceFile(passwordFile, password + "\n");
  const OvpnConfig config = buildOvpn(bypassHosts, request.exit(), request.routing,
                                      request.directCidrs, viaXray, passwordFile);
  const std::string path = supportDir + "/client.ovpn";
  co_await async::replaceFile(path, config.text);
  if (!config.droppedDirectives.empty()) {
    if (auto sink = _openLog(Program::openvpn)) {
      for (const std::string& dropped : config.droppedDirectives) {
        sink->write("--- убрано из конфигурации сервера: " + dropped + "\n");
      }
    }
  }

  const std::string program = _findOpenVpn();
  const bool elevate = !co_await _isRoot();
  _ensureCurrent(attempt);
  // Listening before OpenVPN starts: it connects once at its start and ends without us.
  try {
    attempt->management = std::make_shared<OpenVpnManagement>(kManagementPort);
  } catch (const async::GioError&) {
    throw AppException(_portTakenText(kManagementPort));
  }
  const RunningRef openvpn =
      _start(attempt, Program::openvpn, _openVpnOptions(program, path, elevate));

  async::Completer<void> result;
  async::spawn(_readOpenVpnOutput(attempt, openvpn, result), "reading openvpn output");
  bool timedOut = false;
  try {
    co_await async::withTimeout(_settled(result), kStartLimit);
  } catch (const async::TimeoutError&) {
    timedOut = true;
  }
  if (timedOut) {
    // Settled now, so that a late success line changes nothing.
    result.fail(std::make_exception_ptr(AppException("OpenVPN: таймаут подключения")));
    co_await _settled(result);
  }
  _ensureCurrent(attempt);
  attempt->managementPassword = password;
  co_await _confirmOpenVpn(attempt);
  _ensureCurrent(attempt);
  // The block lets the tunnel's traffic out once OpenVPN has named its interface.
  if (request.killSwitch.on && attempt->openVpnDevice) {
    std::optional<std::string> device = attempt->openVpnDevice;
    co_await _block(request, std::move(device));
    _ensureCurrent(attempt);
  }
  co_await _ensureRunning(attempt);
  _ensureCurrent(attempt);
  emit(VpnState::connected);
}

async::Task<void> DesktopVpnEngine::_confirmOpenVpn(AttemptRef attempt) {
  const std::shared_ptr<OpenVpnManagement> management = attempt->management;
  std::string state;
  try {
    co_await management->open(attempt->managementPassword, kManagementConnectLimit);
    state = co_await management->state();
  } catch (const std::exception&) {
    state.clear();
  }
  if (state != "CONNECTED") {
    throw AppException("OpenVPN не подтвердил подключение (состояние: " +
                       (state.empty() ? std::string("нет ответа") : state) + ")");
  }
}

async::Task<void> DesktopVpnEngine::_readOpenVpnOutput(AttemptRef attempt, RunningRef running,
                                                       async::Completer<void> result) {
  try {
    while (auto line = co_await running->process->readLine(async::ProcessPipe::out)) {
      if (running->sink) running->sink->write(*line + "\n");
      if (auto device = openVpnDevice(*line)) attempt->openVpnDevice = std::move(device);
      if (result.isCompleted()) continue;
      if (isOpenVpnCompletionLine(*line)) {
        result.complete();
      } else if (_contains(*line, "AUTH_FAILED")) {
        result.fail(std::make_exception_ptr(AppException("OpenVPN: ошибка авторизации")));
      }
    }
  } catch (const std::exception&) {
    // The exit below decides.
  }
  running->outputLogged.complete();
  // Only after the whole output: a refusal printed just before the exit wins over the exit.
  const int code = co_await running->process->exit();
  if (!result.isCompleted()) {
    result.fail(std::make_exception_ptr(
        AppException("OpenVPN завершился (код " + std::to_string(code) + ")")));
  }
}

std::string DesktopVpnEngine::_findOpenVpn() const {
  for (const std::string& candidate :
       {_core("openvpn"), std::string("/usr/sbin/openvpn"), std::string("/usr/bin/openvpn")}) {
    if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_REGULAR)) return candidate;
  }
  throw AppException(
      "OpenVPN не найден — установите его (Windows: https://openvpn.net/community-downloads/, "
      "Linux: пакет openvpn)");
}

async::Task<bool> DesktopVpnEngine::_isRoot() {
  auto id = async::Process::start(_idOptions());
  std::string output;
  while (auto chunk = co_await id->readChunk(async::ProcessPipe::out)) output += *chunk;
  co_await id->exit();
  co_return _trimmed(output) == "0";
}

async::Task<void> DesktopVpnEngine::_stopOpenVpn(AttemptRef attempt, RunningRef running) {
  const std::shared_ptr<OpenVpnManagement> management = attempt->management;
  if (management) co_await management->stop();
  if (!running) co_return;
  // Without its management connection OpenVPN ends itself.
  const bool stopped = co_await _watchedWithin(std::vector<RunningRef>(1, running), kStopLimit);
  if (!stopped) running->process->terminate();
}

}  // namespace zolvo
