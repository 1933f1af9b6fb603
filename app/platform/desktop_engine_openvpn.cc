// The OpenVPN route: OpenVPN makes its own tunnel, started with superuser rights. It connects to
// the management socket that the attempt holds open, which takes that OpenVPN alone, confirms
// the tunnel, stops it, and, by closing when the client ends, ends OpenVPN with the client.

#include <glib.h>

#include "async/file.h"
#include "async/spawn.h"
#include "async/timeout.h"
#include "core/openvpn_config.h"
#include "models/display_text.h"
#include "platform/desktop_engine.h"
#include "platform/pkexec.h"
#include "platform/program_logs.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 45s;
// For every exchange with OpenVPN's management interface once it is connected.
constexpr auto kExchangeLimit = 3s;
constexpr auto kStopLimit = 5s;
constexpr std::size_t kLongestCause = 200;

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

// Takes the management connection of the OpenVPN that runs as `pid`, as it comes. Whether it
// came is the confirmation's business, and OpenVPN ends itself when it could not connect.
async::Task<void> _acceptOpenVpn(std::shared_ptr<OpenVpnManagement> management, int pid) {
  try {
    co_await management->accept(pid, kStartLimit);
  } catch (const std::exception&) {
  }
}

// Why OpenVPN ends, in its own words, from the lines of its output one after the other: its
// options error, or the line before its "Exiting due to fatal error".
class ExitCause {
 public:
  void read(std::string_view line) {
    const std::string_view message = openVpnMessage(line);
    if (_cause.empty()) {
      if (message.starts_with("Options error:")) {
        _cause = message;
      } else if (message == "Exiting due to fatal error") {
        _cause = _previous;
      }
    }
    _previous = message;
  }
  const std::string& text() const { return _cause; }

 private:
  std::string _cause;
  std::string _previous;
};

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

  // In the support directory, which only its user may enter.
  const std::string socket = supportDir + "/openvpn.sock";
  // Xray's SOCKS entry takes this attempt's login, which OpenVPN reads from its own file.
  const std::string socksAuthFile = supportDir + "/openvpn-socks.txt";
  if (viaXray) {
    const ProxyCredentials& login = attempt->proxyLogin;
    co_await async::replaceFile(socksAuthFile, login.user + "\n" + login.password + "\n");
  }
  const OvpnConfig config = buildOvpn(bypassHosts, request.exit(), request.routing,
                                      request.directCidrs, viaXray, socket, socksAuthFile);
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
  // Listening before OpenVPN starts: it connects once, at its start, and ends without us.
  const auto management = std::make_shared<OpenVpnManagement>(socket);
  attempt->management = management;
  const RunningRef openvpn =
      _start(attempt, Program::openvpn, _openVpnOptions(program, path, elevate));

  async::Completer<void> result;
  management->onPasswordRequest([result](const std::string& request) mutable {
    result.fail(std::make_exception_ptr(
        AppException("OpenVPN запросил пароль, которого нет в конфигурации (" + request + ")")));
  });
  async::spawn(_acceptOpenVpn(management, openvpn->process->pid()), "taking openvpn's management");
  async::spawn(_readOpenVpnOutput(attempt, openvpn, result, elevate), "reading openvpn output");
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
  const RunningRef& openvpn = attempt->slot(Program::openvpn);
  std::string state;
  try {
    // At once: OpenVPN connected as it started.
    co_await management->accept(openvpn->process->pid(), kExchangeLimit);
    state = co_await management->state(kExchangeLimit);
  } catch (const std::exception&) {
    state.clear();
  }
  if (state != "CONNECTED") {
    throw AppException("OpenVPN не подтвердил подключение (состояние: " +
                       (state.empty() ? std::string("нет ответа") : state) + ")");
  }
}

async::Task<void> DesktopVpnEngine::_readOpenVpnOutput(AttemptRef attempt, RunningRef running,
                                                       async::Completer<void> result,
                                                       bool elevated) {
  ExitCause cause;
  try {
    while (auto line = co_await running->process->readLine(async::ProcessPipe::out)) {
      if (running->sink) running->sink->write(*line + "\n");
      cause.read(*line);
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
  if (result.isCompleted()) co_return;
  std::string text = "OpenVPN завершился (код " + std::to_string(code) + ")";
  if (elevated && isPkexecRefusal(code)) {
    text += ": " + std::string(kNoAdminRights);
  } else if (!cause.text().empty()) {
    text += ": " + ellipsized(cause.text(), kLongestCause);
  }
  text += ". Журнал: " + _logsPathText();
  result.fail(std::make_exception_ptr(AppException(text)));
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
  if (management) co_await management->stop(kExchangeLimit);
  if (!running) co_return;
  // Without its management connection OpenVPN ends itself.
  const bool stopped = co_await _watchedWithin(std::vector<RunningRef>(1, running), kStopLimit);
  if (!stopped) running->process->terminate();
}

}  // namespace zolvo
