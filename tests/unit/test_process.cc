// Child processes and TCP connections on the real loop, with real programs.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "async/gio.h"
#include "async/net.h"
#include "async/process.h"
#include "async/timeout.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace zolvo {
namespace {

using namespace std::chrono_literals;
using async::Process;
using async::ProcessOptions;
using async::ProcessPipe;

// Wraps a bare command line for tests that need no extra environment and no particular working
// directory.
ProcessOptions run(std::vector<std::string> argv) {
  return {.argv = std::move(argv), .environment = {}, .workingDirectory = {}};
}

// Collects lines until readLine gives an empty optional, the end of the pipe; an empty line is
// still a value and stays in the result. The process is a by-value parameter, so the coroutine
// frame keeps it alive across the waits.
async::Task<std::vector<std::string>> allLines(std::shared_ptr<Process> process, ProcessPipe pipe) {
  std::vector<std::string> lines;
  while (auto line = co_await process->readLine(pipe)) lines.push_back(*line);
  co_return lines;
}

async::Task<std::string> allOutput(std::shared_ptr<Process> process, ProcessPipe pipe) {
  std::string output;
  while (auto chunk = co_await process->readChunk(pipe)) output += *chunk;
  co_return output;
}

TEST(Process, ReadsLinesOfEitherPipeAndTheExitCode) {
  struct Case {
    std::string script;
    ProcessPipe pipe;
    std::vector<std::string> lines;
    int code;
  };
  // In the first row a carriage return before the newline is dropped, and the last line counts
  // although no newline ends it. The second row shows that an empty line between two others is
  // kept.
  const Case cases[] = {
      {"printf 'one\\ntwo\\r\\nlast'", ProcessPipe::out, {"one", "two", "last"}, 0},
      {"printf 'a\\n\\nb\\n' >&2; exit 3", ProcessPipe::err, {"a", "", "b"}, 3},
      {"exit 0", ProcessPipe::out, {}, 0},
  };
  for (const Case& c : cases) {
    auto process = Process::start(run({"/bin/sh", "-c", c.script}));
    EXPECT_EQ(test::runTask(allLines(process, c.pipe)), c.lines) << c.script;
    EXPECT_EQ(test::runTask(async::waitForExit(process)), c.code) << c.script;
    EXPECT_TRUE(process->hasExited());
  }
}

TEST(Process, ChunksKeepTheOutputAsItWas) {
  // The pipes are drained one after the other, which works because the few bytes on the error pipe
  // fit in its buffer meanwhile. Unlike lines, chunks must keep the carriage return.
  auto process = Process::start(run({"/bin/sh", "-c", "printf 'x\\r\\ny'; printf 'e\\n' >&2"}));
  EXPECT_EQ(test::runTask(allOutput(process, ProcessPipe::out)), "x\r\ny");
  EXPECT_EQ(test::runTask(allOutput(process, ProcessPipe::err)), "e\n");
  EXPECT_EQ(test::runTask(async::waitForExit(process)), 0);
}

TEST(Process, PassesEnvironmentAndWorkingDirectory) {
  test::TempDir dir;
  auto process = Process::start({.argv = {"/bin/sh", "-c", "echo \"$ZOLVO_PROBE\"; pwd"},
                                 .environment = {{"ZOLVO_PROBE", "a b"}},
                                 .workingDirectory = dir.path()});
  auto lines = test::runTask(allLines(process, ProcessPipe::out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a b");
  EXPECT_EQ(lines[1], dir.path());
  EXPECT_EQ(test::runTask(async::waitForExit(process)), 0);
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  // No shell in between: quotes, spaces and $ stay as they are.
  auto process = Process::start(run({"/usr/bin/printf", "%s|%s", "$HOME x", "'q' \"r\""}));
  EXPECT_EQ(test::runTask(allOutput(process, ProcessPipe::out)), "$HOME x|'q' \"r\"");
  test::runTask(async::waitForExit(process));
}

TEST(Process, TerminateEndsItWithSigtermSeenByEveryWaiter) {
  auto process = Process::start(run({"sleep", "30"}));
  EXPECT_GT(process->pid(), 0);
  EXPECT_FALSE(process->hasExited());
  process->terminate();
  int first = 0;
  int second = 0;
  // The lambda captures nothing on purpose: arguments are copied into the coroutine frame, while
  // captures would live in the lambda object and could be gone when the coroutine resumes.
  auto waiter = [](std::shared_ptr<Process> p, int* out) -> async::Task<void> {
    *out = co_await p->exit();
  };
  test::runTask(waiter(process, &first));
  test::runTask(waiter(process, &second));
  // Death by a signal is reported as the negated signal number, and SIGTERM is 15. The second
  // waiter begins after the first has finished, so the result must outlast the exit itself.
  EXPECT_EQ(first, -15);
  EXPECT_EQ(second, -15);
  process->terminate();  // after the exit: nothing happens
}

TEST(Process, AProgramStartsWithNoSignalIgnoredOrBlocked) {
  // A client started from a launcher that ignores SIGTERM or SIGHUP (nohup, a session that
  // blocks them) must not hand that on: a core that ignored SIGTERM would outlive the client.
  struct sigaction ignore = {};
  // Ignored signals and the signal mask survive exec, while handlers are reset to the default.
  // That is why the test ignores and blocks signals instead of installing handlers.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved[3];
  const int ignored[] = {SIGTERM, SIGHUP, SIGPIPE};
  for (int i = 0; i < 3; ++i) sigaction(ignored[i], &ignore, &saved[i]);
  sigset_t blocked, savedMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &savedMask);
  auto process = Process::start(run({"/bin/cat", "/proc/self/status"}));
  // Mask and actions are put back right after the start and before the checks, so a failing check
  // cannot leave the test process with changed signals.
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  for (int i = 0; i < 3; ++i) sigaction(ignored[i], &saved[i], nullptr);

  std::vector<std::string> masks;
  for (const std::string& line : test::runTask(allLines(process, ProcessPipe::out))) {
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) masks.push_back(line);
  }
  // The kernel prints one bit per signal in hexadecimal, so all zeros means none. SigBlk comes
  // before SigIgn in the status text, which fixes the order here.
  EXPECT_EQ(masks,
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  EXPECT_EQ(test::runTask(async::waitForExit(process)), 0);
}

TEST(Process, AChildIsReapedEvenWhenNobodyHoldsIt) {
  int pid = 0;
  {
    auto process = Process::start(run({"/bin/sh", "-c", "exit 0"}));
    pid = process->pid();
  }
  // waitpid() gives 0 while the child runs, and -1 with ECHILD when there is no such child left to
  // wait for. The errno check has to follow directly, before another call can change the value.
  EXPECT_TRUE(test::runLoopUntil([&] { return waitpid(pid, nullptr, WNOHANG) == -1; }));
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, AProgramThatCannotStartFailsWithGLibsText) {
  test::TempDir dir;
  try {
    Process::start(run({dir.file("missing")}));
    FAIL() << "started";
  } catch (const async::GioError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }
}

// A listener on a free loopback port that collects what one client sends.
class Listener {
 public:
  Listener() : _service(g_socket_service_new()) {
    GError* error = nullptr;
    _port = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(_service.get()), nullptr, &error);
    async::throwIfError(error);
    // The handler receives this object's address, so a listener must not be moved or copied while
    // its service runs.
    g_signal_connect(_service.get(), "incoming", G_CALLBACK(&Listener::_incoming), this);
    g_socket_service_start(_service.get());
  }
  ~Listener() { g_socket_service_stop(_service.get()); }
  std::uint16_t port() const { return _port; }
  const std::string& received() const { return _received; }
  bool closed() const { return _closed; }

 private:
  static gboolean _incoming(GSocketService*, GSocketConnection* connection, GObject*,
                            gpointer self) {
    auto* listener = static_cast<Listener*>(self);
    // The service drops its own reference after the handler, so an extra one is taken to keep the
    // connection open for the reads that follow.
    listener->_connection.reset(G_SOCKET_CONNECTION(g_object_ref(connection)));
    listener->_read();
    return TRUE;
  }
  // Starts one read; _readDone appends the bytes and calls this again, so a single read at a time
  // uses the buffer. The buffer is a member because it must stay valid until the callback runs.
  void _read() {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(_connection.get()));
    g_input_stream_read_async(in, _buffer, sizeof _buffer, G_PRIORITY_DEFAULT, nullptr,
                              &Listener::_readDone, this);
  }
  static void _readDone(GObject* source, GAsyncResult* result, gpointer self) {
    auto* listener = static_cast<Listener*>(self);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    // 0 is the end of the stream and -1 an error. Both end the chain of reads and count as closed.
    if (n <= 0) {
      listener->_closed = true;
      return;
    }
    listener->_received.append(listener->_buffer, static_cast<std::size_t>(n));
    listener->_read();
  }

  async::GPtr<GSocketService> _service;
  async::GPtr<GSocketConnection> _connection;
  std::uint16_t _port = 0;
  char _buffer[256];
  std::string _received;
  bool _closed = false;
};

TEST(TcpConnection, SendsItsBytesAndCloses) {
  Listener listener;
  auto send = [](std::uint16_t port) -> async::Task<void> {
    auto connection = co_await async::connectTcp("127.0.0.1", port, 2s);
    co_await connection.write("signal SIGTERM\r\n");
    connection.close();
  };
  test::runTask(send(listener.port()));
  // closed() turns true only after all earlier chunks were appended, so the received text is
  // complete when it is compared.
  EXPECT_TRUE(test::runLoopUntil([&] { return listener.closed(); }));
  EXPECT_EQ(listener.received(), "signal SIGTERM\r\n");
}

TEST(TcpConnection, ARefusedConnectionFailsWithinItsLimit) {
  std::uint16_t port = 0;
  {
    // Takes a port the system has just handed out and gives it up at the end of the scope, so the
    // connection attempt meets a port where this listener no longer answers.
    Listener closedAgain;
    port = closedAgain.port();
  }
  EXPECT_THROW(test::runTask(async::connectTcp("127.0.0.1", port, 2s)), async::GioError);
}

TEST(Resolver, ResolvesNamesFromTheHostsFile) {
  auto addresses = test::runTask(async::resolveHost("localhost"));
  ASSERT_FALSE(addresses.empty());
  for (const std::string& address : addresses) {
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
  }
}

}  // namespace
}  // namespace zolvo
