#include "async/process.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>

#include "async/spawn.h"
#include "async/timeout.h"

namespace zolvo::async {

namespace {

// Runs in the child between fork and exec: a parent that dies without stopping its programs
// still takes them down. Ignored and blocked signals survive exec, and a client started with
// SIGTERM or SIGHUP ignored (nohup, some session launchers) must not hand that on: a core that
// ignores SIGTERM could not be stopped, nor ended when the client goes.
void _prepareChild(gpointer) {
  resetSignals();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

GDataInputStream* _lineReader(GInputStream* pipe) {
  GDataInputStream* reader = g_data_input_stream_new(pipe);
  g_data_input_stream_set_newline_type(reader, G_DATA_STREAM_NEWLINE_TYPE_LF);
  return reader;
}

}  // namespace

std::shared_ptr<Process> Process::start(const ProcessOptions& options) {
  GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  for (const auto& [name, value] : options.environment) {
    g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
  }
  if (!options.workingDirectory.empty()) {
    g_subprocess_launcher_set_cwd(launcher.get(), options.workingDirectory.c_str());
  }
  g_subprocess_launcher_set_child_setup(launcher.get(), &_prepareChild, nullptr, nullptr);

  std::vector<const gchar*> argv;
  for (const std::string& arg : options.argv) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* subprocess = g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error);
  throwIfError(error);
  return std::shared_ptr<Process>(new Process(subprocess));
}

Process::Process(GSubprocess* subprocess)
    : _subprocess(subprocess),
      _out(_lineReader(g_subprocess_get_stdout_pipe(subprocess))),
      _err(_lineReader(g_subprocess_get_stderr_pipe(subprocess))),
      _exit(std::make_shared<ExitState>()) {
  if (const char* id = g_subprocess_get_identifier(subprocess)) _pid = std::atoi(id);
  // The wait holds the subprocess and the state until the exit, whoever lets go of this object.
  g_subprocess_wait_async(subprocess, nullptr, &Process::_exited,
                          new std::shared_ptr<ExitState>(_exit));
}

void Process::_exited(GObject* source, GAsyncResult* result, gpointer state) {
  std::unique_ptr<std::shared_ptr<ExitState>> exit(static_cast<std::shared_ptr<ExitState>*>(state));
  auto* subprocess = G_SUBPROCESS(source);
  GError* error = nullptr;
  int code = -1;
  if (g_subprocess_wait_finish(subprocess, result, &error)) {
    if (g_subprocess_get_if_exited(subprocess)) {
      code = g_subprocess_get_exit_status(subprocess);
    } else if (g_subprocess_get_if_signaled(subprocess)) {
      code = -g_subprocess_get_term_sig(subprocess);
    }
  } else {
    g_error_free(error);
  }
  (*exit)->done.complete(code);
}

void Process::terminate() const {
  if (!hasExited()) g_subprocess_send_signal(_subprocess.get(), SIGTERM);
}

GDataInputStream* Process::_stream(ProcessPipe pipe) const {
  return pipe == ProcessPipe::out ? _out.get() : _err.get();
}

Task<std::optional<std::string>> Process::readLine(ProcessPipe pipe) {
  GDataInputStream* stream = _stream(pipe);
  GPtr<GAsyncResult> result =
      co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_data_input_stream_read_line_async(stream, G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(stream, result.get(), &length, &error);
  throwIfError(error);
  if (!line) co_return std::nullopt;
  std::string text(line, length);
  g_free(line);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  co_return text;
}

Task<std::optional<std::string>> Process::readChunk(ProcessPipe pipe) {
  GInputStream* stream = G_INPUT_STREAM(_stream(pipe));
  GPtr<GAsyncResult> result =
      co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_input_stream_read_bytes_async(stream, 64 * 1024, G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(stream, result.get(), &error);
  throwIfError(error);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::optional<std::string> chunk;
  if (size > 0) chunk.emplace(data, size);
  g_bytes_unref(bytes);
  co_return chunk;
}

Task<int> waitForExit(std::shared_ptr<Process> process) {
  co_return co_await process->exit();
}

Task<void> drainPipe(std::shared_ptr<Process> process, ProcessPipe pipe,
                     std::function<void(const std::string&)> onChunk, std::function<void()> onEnd,
                     Completer<void> done) {
  try {
    while (auto chunk = co_await process->readChunk(pipe)) onChunk(*chunk);
  } catch (const std::exception&) {
    // A broken pipe ends the output like its end does.
  }
  if (onEnd) onEnd();
  done.complete();
}

Task<void> bothDone(Completer<void> first, Completer<void> second) {
  co_await first.wait();
  co_await second.wait();
}

Task<ProcessOutput> collectOutput(std::shared_ptr<Process> process,
                                  std::chrono::milliseconds drainLimit) {
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  Completer<void> outDone;
  Completer<void> errDone;
  spawn(drainPipe(
            process, ProcessPipe::out, [out](const std::string& chunk) { *out += chunk; }, {},
            outDone),
        "reading program output");
  spawn(drainPipe(
            process, ProcessPipe::err, [err](const std::string& chunk) { *err += chunk; }, {},
            errDone),
        "reading program errors");
  int code = co_await process->exit();
  co_await waitAtMost(bothDone(outDone, errDone), drainLimit, "reading program output");
  co_return ProcessOutput{code, *out, *err};
}

void startDetached(const std::vector<std::string>& argv) {
  std::vector<gchar*> words;
  for (const std::string& arg : argv) words.push_back(const_cast<gchar*>(arg.c_str()));
  words.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice and reaps the intermediate child itself.
  GError* error = nullptr;
  g_spawn_async(nullptr, words.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                &error);
  throwIfError(error);
}

void resetSignals() {
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace zolvo::async
