// Supervision of the outside programs: each is started for one attempt and recorded there, its
// output goes to its log file, its exit is seen and answered, and stopping an attempt ends its
// programs with SIGTERM.

#include <unistd.h>

#include "async/spawn.h"
#include "async/timeout.h"
#include "platform/core_gate.h"
#include "platform/desktop_engine.h"
#include "platform/program_logs.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

// After an exit the pipes close at once, unless a child of the program still holds them.
constexpr auto kDrainLimit = 2s;
constexpr auto kStopLimit = 5s;

async::Task<void> _pump(std::shared_ptr<async::Process> process, async::ProcessPipe pipe,
                        std::shared_ptr<LogSink> sink, async::Completer<void> done) {
  Utf8Decoder decoder;
  try {
    while (auto chunk = co_await process->readChunk(pipe)) {
      if (sink) sink->write(decoder.decode(*chunk));
    }
  } catch (const std::exception&) {
    // A broken pipe ends the log like the end of the output does.
  }
  if (sink) sink->write(decoder.finish());
  done.complete();
}

async::Task<void> _bothDone(async::Completer<void> first, async::Completer<void> second) {
  co_await first.wait();
  co_await second.wait();
}

}  // namespace

std::string_view programName(Program program) {
  switch (program) {
    case Program::xray:
      return "xray";
    case Program::singbox:
      return "sing-box";
    case Program::openvpn:
      return "openvpn";
  }
  return "";
}

std::shared_ptr<async::Process> DesktopVpnEngine::process(Program program) const {
  if (!_current) return nullptr;
  const RunningRef& running = _current->slot(program);
  if (!running || running->watched.isCompleted()) return nullptr;
  return running->process;
}

std::shared_ptr<LogSink> DesktopVpnEngine::_openLog(Program program) const {
  if (!_logsDir) return nullptr;
  return LogSink::open(*_logsDir, std::string(programName(program)));
}

DesktopVpnEngine::RunningRef DesktopVpnEngine::_start(const AttemptRef& attempt, Program program,
                                                      async::ProcessOptions options) {
  const std::string path = options.argv.front();
  // OpenVPN is tied to the client by its management connection instead (it may run as root).
  if (program != Program::openvpn) {
    // The guard starts a gated program from its own folder, by name, for allowed users only.
    options.argv = guardedCommand(_cores, std::move(options.argv));
  }
  auto process = async::Process::start(options);
  if (attempt->generation != _generation || attempt->stopping) {
    process->terminate();
    throw _Cancelled{};
  }
  if (program != Program::openvpn) _records.add(process->pid(), path);
  auto running =
      std::make_shared<Running>(Running{program, std::move(process), _openLog(program), {}, {}});
  attempt->slot(program) = running;
  async::spawn(_supervise(attempt, running), "watching " + std::string(programName(program)));
  return running;
}

async::Task<void> DesktopVpnEngine::_supervise(AttemptRef attempt, RunningRef running) {
  const std::string name(programName(running->program));
  const std::shared_ptr<LogSink>& sink = running->sink;
  async::Completer<void> errorDone;
  async::spawn(_pump(running->process, async::ProcessPipe::err, sink, errorDone), name + " stderr");
  // OpenVPN's standard output is read by the connect step, which looks for its verdict there
  // and logs it.
  if (running->program != Program::openvpn) {
    async::spawn(_pump(running->process, async::ProcessPipe::out, sink, running->outputLogged),
                 name + " stdout");
  }

  const int code = co_await running->process->exit();
  // What the program wrote before it ended belongs before the closing line.
  try {
    co_await async::withTimeout(_bothDone(errorDone, running->outputLogged), kDrainLimit);
  } catch (const async::TimeoutError&) {
  }
  if (sink) {
    sink->write("--- " + name + " завершился с кодом " + std::to_string(code) + "\n");
    sink->close();
  }
  _records.remove(running->process->pid());
  running->watched.complete(code);

  // Only the tunnel of the current attempt is torn down by its programs' exits.
  if (!attempt->stopping && attempt == _current && attempt->generation == _generation &&
      status().state == VpnState::connected) {
    async::spawn(_killAll(attempt), "stopping the programs");
    emit(VpnState::error, name + " неожиданно завершился (код " + std::to_string(code) + ")");
  }
}

async::Task<bool> DesktopVpnEngine::_watchedWithin(std::vector<RunningRef> programs,
                                                   std::chrono::milliseconds limit) {
  auto all = [](std::vector<RunningRef> waited) -> async::Task<void> {
    for (const RunningRef& running : waited) {
      if (running) co_await running->watched.wait();
    }
  };
  try {
    co_await async::withTimeout(all(std::move(programs)), limit);
    co_return true;
  } catch (const async::TimeoutError&) {
  }
  co_return false;
}

async::Task<void> DesktopVpnEngine::_killAll(AttemptRef attempt) {
  // From here on nothing is added to the attempt, so its programs are known now.
  attempt->stopping = true;
  const auto programs = attempt->programs;
  co_await _stopOpenVpn(attempt, programs[static_cast<std::size_t>(Program::openvpn)]);
  std::vector<RunningRef> stopped;
  for (Program program : {Program::singbox, Program::xray}) {
    const RunningRef& running = programs[static_cast<std::size_t>(program)];
    if (!running) continue;
    running->process->terminate();
    stopped.push_back(running);
  }
  co_await _watchedWithin(std::move(stopped), kStopLimit);
}

}  // namespace zolvo
