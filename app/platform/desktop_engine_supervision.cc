// Supervision of the outside programs: their output goes to their log files, their exits are
// seen and answered, and stopping ends them with SIGTERM.

#include <array>

#include "async/spawn.h"
#include "async/timeout.h"
#include "platform/desktop_engine.h"
#include "platform/program_logs.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

// After an exit the pipes close at once, unless a child of the program still holds them.
constexpr auto kDrainLimit = 2s;
constexpr auto kStopLimit = 5s;

// The pipe's output into the program's log, as UTF-8.
async::Task<void> _pump(std::shared_ptr<async::Process> process, async::ProcessPipe pipe,
                        std::shared_ptr<LogSink> sink, async::Completer<void> done) {
  auto decoder = std::make_shared<Utf8Decoder>();
  return async::drainPipe(
      std::move(process), pipe,
      [sink, decoder](const std::string& chunk) {
        if (sink) sink->write(decoder->decode(chunk));
      },
      [sink, decoder] {
        if (sink) sink->write(decoder->finish());
      },
      std::move(done));
}

}  // namespace

DesktopVpnEngine::ProgramRef& DesktopVpnEngine::_field(const std::string& name) {
  if (name == "xray") return _xray;
  if (name == "sing-box") return _singbox;
  return _openvpn;
}

std::shared_ptr<LogSink> DesktopVpnEngine::_openLog(const std::string& name) const {
  if (!_logsDir) return nullptr;
  return LogSink::open(*_logsDir, name);
}

DesktopVpnEngine::ProgramRef DesktopVpnEngine::_adopt(std::shared_ptr<async::Process> process,
                                                      const std::string& name) {
  auto program = std::make_shared<Program>(Program{std::move(process), {}});
  _field(name) = program;
  _watch(program, name);
  return program;
}

void DesktopVpnEngine::_watch(ProgramRef program, std::string name) {
  async::spawn(_supervise(std::move(program), name), "watching " + name);
}

async::Task<void> DesktopVpnEngine::_supervise(ProgramRef program, std::string name) {
  std::shared_ptr<LogSink> sink = _openLog(name);
  async::Completer<void> errorDone;
  async::Completer<void> outputDone;
  async::spawn(_pump(program->process, async::ProcessPipe::err, sink, errorDone), name + " stderr");
  // OpenVPN's standard output is read by the connect step, which looks for its verdict there.
  if (name == "openvpn") {
    outputDone.complete();
  } else {
    async::spawn(_pump(program->process, async::ProcessPipe::out, sink, outputDone),
                 name + " stdout");
  }

  const int code = co_await program->process->exit();
  // What the program wrote before it ended belongs before the closing line.
  try {
    co_await async::withTimeout(async::bothDone(errorDone, outputDone), kDrainLimit);
  } catch (const async::TimeoutError&) {
  }
  if (sink) {
    sink->write("--- " + name + " завершился с кодом " + std::to_string(code) + "\n");
    sink->close();
  }
  ProgramRef& field = _field(name);
  if (field == program) field = nullptr;
  program->watched.complete(code);

  if (!_stopping && status().state == VpnState::connected) {
    async::spawn(_killAll(), "stopping the programs");
    emit(VpnState::error, name + " неожиданно завершился (код " + std::to_string(code) + ")");
  }
}

async::Task<bool> DesktopVpnEngine::_watchedWithin(std::vector<ProgramRef> programs,
                                                   std::chrono::milliseconds limit) {
  auto all = [](std::vector<ProgramRef> waited) -> async::Task<void> {
    for (const ProgramRef& program : waited) {
      if (program) co_await program->watched.wait();
    }
  };
  try {
    co_await async::withTimeout(all(std::move(programs)), limit);
    co_return true;
  } catch (const async::TimeoutError&) {
  }
  co_return false;
}

async::Task<void> DesktopVpnEngine::_killAll() {
  _stopping = true;
  co_await _stopOpenVpn();
  const ProgramRef singbox = _singbox;
  const ProgramRef xray = _xray;
  const ProgramRef openvpn = _openvpn;
  std::vector<ProgramRef> stopped;
  for (const ProgramRef* program : std::array{&singbox, &xray, &openvpn}) {
    if (*program) stopped.push_back(*program);
  }
  for (const ProgramRef& program : stopped) {
    // OpenVPN has had its SIGTERM already, when it needed one.
    if (program != openvpn) program->process->terminate();
  }
  co_await _watchedWithin(std::move(stopped), kStopLimit);
  // Only the programs stopped here: a connect that came meanwhile keeps its own.
  if (_singbox == singbox) _singbox = nullptr;
  if (_xray == xray) _xray = nullptr;
  if (_openvpn == openvpn) _openvpn = nullptr;
}

}  // namespace zolvo
