#pragma once

// Child processes on the loop. A program is started from an argument vector (never through a
// shell); its exit is watched from the start, so the child is always reaped, and a process
// counts as finished only once that exit has been seen. Its standard output and error are
// pipes read on the loop, as lines or as pieces in the order they arrive.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "async/completer.h"
#include "async/gio.h"
#include "async/task.h"

namespace zolvo::async {

struct ProcessOptions {
  // The program's path first, then its arguments.
  std::vector<std::string> argv;
  // Added to (or replacing in) the environment the child inherits.
  std::vector<std::pair<std::string, std::string>> environment;
  // Empty: the child inherits the working directory.
  std::string workingDirectory;
};

enum class ProcessPipe { out, err };

class Process {
 public:
  // Starts the program; GioError when it cannot be started (the text is GLib's own). The child
  // starts with every signal at its default and none blocked, and gets SIGTERM should this
  // process die without stopping it.
  static std::shared_ptr<Process> start(const ProcessOptions& options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The process id; -1 when the child had already ended by the time it was started here.
  int pid() const { return _pid; }
  bool hasExited() const { return _exit->done.isCompleted(); }
  // co_await process->exit(): the exit code once the exit is seen; a child ended by a signal
  // has the negated signal number. Any number of waiters.
  auto exit() const { return _exit->done.wait(); }

  // Sends SIGTERM unless the exit has been seen.
  void terminate() const;

  // The next line of the pipe without its line break ("\n", or "\r\n"); none at the end. A
  // last line without a break is still a line. The caller keeps the process alive meanwhile.
  Task<std::optional<std::string>> readLine(ProcessPipe pipe);
  // What arrived on the pipe since the last read, at most 64 KiB; none at the end.
  Task<std::optional<std::string>> readChunk(ProcessPipe pipe);

 private:
  struct ExitState {
    Completer<int> done;
  };

  explicit Process(GSubprocess* subprocess);
  static void _exited(GObject* source, GAsyncResult* result, gpointer state);
  GDataInputStream* _stream(ProcessPipe pipe) const;

  GPtr<GSubprocess> _subprocess;
  GPtr<GDataInputStream> _out;
  GPtr<GDataInputStream> _err;
  std::shared_ptr<ExitState> _exit;
  int _pid = -1;
};

// Waits for the exit and yields its code; for time limits, which take tasks.
Task<int> waitForExit(std::shared_ptr<Process> process);

// Every signal back at its default action and none blocked: ignored and blocked signals
// survive exec. For a child between fork and exec.
void resetSignals();

// Hands what arrives on the pipe, piece by piece, to `onChunk` until its end (a broken pipe ends
// it too), then calls `onEnd` and completes `done`.
Task<void> drainPipe(std::shared_ptr<Process> process, ProcessPipe pipe,
                     std::function<void(const std::string&)> onChunk, std::function<void()> onEnd,
                     Completer<void> done);

// Ends when both have completed; for time limits, which take tasks.
Task<void> bothDone(Completer<void> first, Completer<void> second);

// How a program ended and everything it wrote.
struct ProcessOutput {
  int exitCode;  // as Process::exit() gives it
  std::string out;
  std::string err;
};

// Reads both pipes side by side (so that neither fills up and stalls the child) and waits for
// the exit. After the exit the pipes get `drainLimit` to reach their end: a child the program
// left running may hold them open for good, and its later output is not waited for.
Task<ProcessOutput> collectOutput(std::shared_ptr<Process> process,
                                  std::chrono::milliseconds drainLimit = std::chrono::seconds(2));

// Starts a program that is not watched here and lives on after this process: no pipes (it
// inherits the standard streams), no SIGTERM when this process dies, and a short-lived
// intermediate child so that it is never left a zombie. argv[0] is looked up on PATH. GioError
// when it cannot be started.
void startDetached(const std::vector<std::string>& argv);

}  // namespace zolvo::async
