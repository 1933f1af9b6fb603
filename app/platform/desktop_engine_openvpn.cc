// The OpenVPN route: OpenVPN makes its own tunnel, started with superuser rights, told to stop
// through its management interface.

#include <glib.h>

#include "async/file.h"
#include "async/net.h"
#include "async/spawn.h"
#include "async/timeout.h"
#include "core/openvpn_config.h"
#include "models/text.h"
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

async::Task<void> DesktopVpnEngine::_startOpenVpn(std::string supportDir, ConnectRequest request,
                                                  std::uint64_t g) {
  const std::vector<EndpointConfig> xrayHops = request.xrayHops();
  const bool viaXray = !xrayHops.empty();
  std::vector<std::string> bypassHosts;
  if (viaXray) bypassHosts.push_back(xrayHops.front().address);

  // A fresh password for every start keeps the management port closed to other local users.
  _managementPasswordFile = supportDir + "/openvpn-management.txt";
  co_await async::replaceFile(_managementPasswordFile, newManagementPassword() + "\n");
  const OvpnConfig config = buildOvpn(bypassHosts, request.exit(), request.routing,
                                      request.directCidrs, viaXray, _managementPasswordFile);
  const std::string path = supportDir + "/client.ovpn";
  co_await async::replaceFile(path, config.text);
  if (!config.droppedDirectives.empty()) {
    if (auto sink = _openLog("openvpn")) {
      for (const std::string& dropped : config.droppedDirectives) {
        sink->write("--- убрано из конфигурации сервера: " + dropped + "\n");
      }
    }
  }

  const std::string program = _findOpenVpn();
  const bool elevate = !co_await _isRoot();
  ProgramRef openvpn =
      _adopt(_own(async::Process::start(_openVpnOptions(program, path, elevate)), g), "openvpn");

  async::Completer<void> result;
  async::spawn(_readOpenVpnOutput(openvpn, result, g), "reading openvpn output");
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
}

async::Task<void> DesktopVpnEngine::_readOpenVpnOutput(ProgramRef program,
                                                       async::Completer<void> result,
                                                       std::uint64_t g) {
  try {
    while (auto line = co_await program->process->readLine(async::ProcessPipe::out)) {
      if (result.isCompleted()) continue;
      if (_contains(*line, "Initialization Sequence Completed")) {
        result.complete();
        if (_generation == g) emit(VpnState::connected);
      } else if (_contains(*line, "AUTH_FAILED")) {
        result.fail(std::make_exception_ptr(AppException("OpenVPN: ошибка авторизации")));
      }
    }
  } catch (const std::exception&) {
    // The exit below decides.
  }
  // Only after the whole output: a refusal printed just before the exit wins over the exit.
  const int code = co_await program->process->exit();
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
  co_return trimmed(output) == "0";
}

async::Task<void> DesktopVpnEngine::_stopOpenVpn() {
  const ProgramRef program = _openvpn;
  if (!program) co_return;
  bool stopped = false;
  try {
    const std::string file = co_await async::readFile(_managementPasswordFile);
    const std::string password(trimmed(file.substr(0, file.find('\n'))));
    auto connection =
        co_await async::connectTcp("127.0.0.1", kManagementPort, kManagementConnectLimit);
    co_await connection.write(password + "\r\nsignal SIGTERM\r\n");
    connection.close();
    stopped = co_await _watchedWithin(std::vector<ProgramRef>(1, program), kStopLimit);
  } catch (const std::exception&) {
    // Not reported: SIGTERM below ends it all the same.
  }
  if (!stopped) program->process->terminate();
}

}  // namespace zolvo
