// The launcher as the user meets it: real processes on a private X display and session bus,
// with a probe in place of the application library that reports what the launcher did.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"

using namespace zolvo;

namespace {

namespace fs = std::filesystem;

// A bundle laid out as installed, with the probe as lib/libappcore.so.
class Bundle {
 public:
  // Copying fails with an exception when a source is missing, so a test stops here rather than at
  // the spawn. Without the icon the whole data tree is absent, not just the picture.
  explicit Bundle(bool withIcon) {
    fs::create_directories(_dir.path() + "/lib");
    fs::copy_file(LAUNCHER_PATH, program());
    fs::copy_file(PROBE_PATH, _dir.path() + "/lib/libappcore.so");
    if (withIcon) {
      std::string icons = _dir.path() + "/data/resources/assets/icon";
      fs::create_directories(icons);
      fs::copy_file(ZOLVO_SOURCE_DIR "/app/assets/icon/icon.png", icons + "/icon.png");
    }
  }
  std::string program() const { return _dir.path() + "/launcher"; }
  std::string file(const std::string& name) const { return _dir.file(name); }

 private:
  // Holds the copied programs and the report files. Tests declare the Bundle before the Running,
  // so the process has ended before this directory object is destroyed.
  test::TempDir _dir;
};

// The caller owns the result and unrefs it after spawning. The output file is truncated at each
// spawn, so two processes whose reports are both needed must be given different names.
GSubprocessLauncher* launcherFor(const Bundle& bundle, const std::string& output,
                                 GSubprocessFlags flags) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  g_subprocess_launcher_set_stdout_file_path(launcher, bundle.file(output).c_str());
  // GTK's own allocations outlive the process on purpose; the probe never frees its state.
  g_subprocess_launcher_setenv(launcher, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
  return launcher;
}

// A running launcher whose probe reports into a file.
class Running {
 public:
  Running(const Bundle& bundle, std::vector<std::string> args, const std::string& output)
      : _output(bundle.file(output)) {
    GSubprocessLauncher* launcher = launcherFor(bundle, output, G_SUBPROCESS_FLAGS_NONE);
    std::string program = bundle.program();
    std::vector<const char*> argv{program.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    // The spawn reads up to this null pointer. The strings still belong to `program` and `args`,
    // which outlive the call.
    argv.push_back(nullptr);
    GError* error = nullptr;
    _process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    // A constructor cannot use ASSERT, so the failure is recorded and `_process` stays null, which
    // the destructor checks for.
    if (_process == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  // The destructor signals the process and drops one reference; a copy would do both a second
  // time.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (_process == nullptr) return;
    // Still running after a failed test: ended like every child, with SIGTERM.
    if (g_subprocess_get_identifier(_process) != nullptr) {
      g_subprocess_send_signal(_process, SIGTERM);
      // Waiting here means the child is gone before the bundle it runs from is torn down.
      g_subprocess_wait(_process, nullptr, nullptr);
    }
    g_object_unref(_process);
  }

  // Reads the file from its start at each call, so the result grows as the probe writes. A missing
  // file gives no lines, and a line still being written may come back cut short.
  std::vector<std::string> lines() const {
    std::ifstream in(_output);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // Compares whole lines: "args:0:" does not match "args:2:one|two words", nor does a half-written
  // "map" match "mapped".
  int count(const std::string& line) const {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  // Waits until the probe's reports satisfy `done`.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) const {
    // The reports arrive in a file, which wakes no loop: look again every 20 ms.
    guint poll = g_timeout_add(
        20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool seen = test::runLoopUntil([&] { return done(lines()); }, std::chrono::seconds(30));
    // The callback always asks to be called again, so the timer has to be removed by hand, whether
    // the wait succeeded or ran out of time.
    g_source_remove(poll);
    return seen;
  }
  // Waits until the probe has reported `line` at least `times` times.
  bool waitFor(const std::string& line, int times = 1) const {
    // More reports than asked for also satisfy the wait; tests that need an exact number check it
    // afterwards with count().
    return waitUntil([&](const std::vector<std::string>& all) {
      return std::count(all.begin(), all.end(), line) >= times;
    });
  }
  // The tests send SIGUSR1 to get the window hidden, then wait for "hidden", and SIGUSR2 to end
  // the launcher with status 0.
  void signal(int number) const { g_subprocess_send_signal(_process, number); }
  // Waits for the end of the process; its exit status.
  int exitStatus() {
    g_subprocess_wait(_process, nullptr, nullptr);
    // An exit status exists only after a normal exit. Death by a signal gives -1, which no real
    // status from 0 to 255 can equal.
    return g_subprocess_get_if_exited(_process) ? g_subprocess_get_exit_status(_process) : -1;
  }

 private:
  std::string _output;
  GSubprocess* _process = nullptr;
};

// `status` follows the same rule as Running::exitStatus(), -1 for a process ended by a signal;
// `errors` is its whole stderr.
struct Finished {
  int status;
  std::string errors;
};

// Runs the launcher to its end, with `bus` as the session bus when given.
Finished runToEnd(const Bundle& bundle, std::vector<std::string> args,
                  const std::string& bus = {}) {
  // Writes to its own report file, as sharing "first.out" would truncate the reports of the
  // launcher already running.
  GSubprocessLauncher* launcher = launcherFor(bundle, "second.out", G_SUBPROCESS_FLAGS_STDERR_PIPE);
  // Without an address the child inherits this process's environment, and so the same session bus
  // as a launcher started through Running.
  if (!bus.empty())
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", bus.c_str(), TRUE);
  std::string program = bundle.program();
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
  g_object_unref(launcher);
  char* errors = nullptr;
  // Drains stderr and waits for the exit in one call, so a long message cannot block the child on
  // a full pipe and the status below is ready to read.
  g_subprocess_communicate_utf8(process, nullptr, nullptr, nullptr, &errors, nullptr);
  Finished result{g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1,
                  errors != nullptr ? errors : ""};
  g_free(errors);
  g_object_unref(process);
  return result;
}

}  // namespace

TEST(Launcher, OpensOneWindowAfterItsFirstFrameWithTitleSizeIconAndArguments) {
  Bundle bundle(true);
  Running first(bundle, {"one", "two words"}, "first.out");
  ASSERT_TRUE(first.waitFor("mapped"));
  // The report holds the number of arguments and then the arguments joined with "|", so "two
  // words" is seen to arrive as one argument and the program's own path is not counted.
  EXPECT_EQ(first.count("args:2:one|two words"), 1);
  EXPECT_EQ(first.count("icon=1"), 1);
  EXPECT_EQ(first.count("title=Zolvo VPN"), 1);
  EXPECT_EQ(first.count("size=1280x720"), 1);
  EXPECT_EQ(first.count("visible-before-first-frame=0"), 1);

  first.signal(SIGUSR2);
  EXPECT_EQ(first.exitStatus(), 0);
}

TEST(Launcher, SecondLaunchExitsAndBringsBackTheHiddenWindow) {
  Bundle bundle(true);
  Running first(bundle, {}, "first.out");
  ASSERT_TRUE(first.waitFor("mapped"));
  EXPECT_EQ(first.count("args:0:"), 1);

  first.signal(SIGUSR1);
  ASSERT_TRUE(first.waitFor("hidden"));

  // Returns only once the second process has exited, while the first still runs with its window
  // hidden.
  Finished second = runToEnd(bundle, {"ignored"});
  EXPECT_EQ(second.status, 0) << second.errors;
  // Shown and raised with the focus; the window was not built again.
  EXPECT_TRUE(first.waitFor("mapped", 2));
  EXPECT_TRUE(first.waitUntil([](const std::vector<std::string>& all) {
    // Searching backwards finds the latest "mapped", and the next line looks only at what was
    // reported after it. For mapped, hidden, mapped, active=1 this succeeds; an "active=1" from
    // before the second "mapped" does not count.
    auto shown = std::find(all.rbegin(), all.rend(), "mapped");
    return std::find(all.rbegin(), shown, "active=1") != shown;
  }));
  EXPECT_EQ(first.count("visible-before-first-frame=0"), 1);
  auto lines = first.lines();
  // Matches by prefix, so a second report would be caught whatever arguments it carried, "ignored"
  // included.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("args:", 0) == 0; }),
            1)
      << "a second launch's arguments reach nobody";

  first.signal(SIGUSR2);
  EXPECT_EQ(first.exitStatus(), 0);
}

TEST(Launcher, SecondLaunchWhileShownKeepsTheOneWindow) {
  Bundle bundle(true);
  Running first(bundle, {}, "first.out");
  ASSERT_TRUE(first.waitFor("mapped"));
  EXPECT_EQ(runToEnd(bundle, {}).status, 0);
  EXPECT_EQ(runToEnd(bundle, {}).status, 0);
  // Both extra launches have exited by now, and neither may have led to a second "mapped" in the
  // first launcher's file.
  EXPECT_EQ(first.count("mapped"), 1);
  EXPECT_EQ(first.count("visible-before-first-frame=0"), 1);
  first.signal(SIGUSR2);
  EXPECT_EQ(first.exitStatus(), 0);
}

TEST(Launcher, WithoutTheIconFileTheWindowOpensWithoutIcon) {
  Bundle bundle(false);
  Running first(bundle, {}, "first.out");
  ASSERT_TRUE(first.waitFor("mapped"));
  EXPECT_EQ(first.count("icon=0"), 1);
  first.signal(SIGUSR2);
  EXPECT_EQ(first.exitStatus(), 0);
}

// Running always passes the program's path as the first argument, so this test spawns through GLib
// directly and repeats the polling and the cleanup itself.
TEST(Launcher, StartedWithAnEmptyArgumentVectorHandsOnNoArguments) {
  Bundle bundle(true);
  const std::string output = bundle.file("empty.out");
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string program = bundle.program();
  // The first word is the file to run; the vector the program gets is the empty rest.
  const char* words[] = {program.c_str(), nullptr};
  // g_get_environ() returns a copy and g_environ_setenv() takes it over, so this process's own
  // environment stays unchanged and one g_strfreev() frees the result.
  gchar** environment = g_environ_setenv(g_get_environ(), "ASAN_OPTIONS", "detect_leaks=0", TRUE);
  GPid pid = 0;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for waitpid() below, which could not read its
  // status otherwise.
  const bool started =
      g_spawn_async_with_fds(nullptr, const_cast<gchar**>(words), environment,
                             GSpawnFlags(G_SPAWN_FILE_AND_ARGV_ZERO | G_SPAWN_DO_NOT_REAP_CHILD),
                             nullptr, nullptr, &pid, -1, fd, -1, &error);
  g_strfreev(environment);
  // The child has its own duplicate of the descriptor, so this one is no longer needed, whether or
  // not the spawn worked.
  close(fd);
  ASSERT_TRUE(started) << error->message;

  auto lines = [&] {
    std::ifstream in(output);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  };
  guint poll = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const bool mapped = test::runLoopUntil(
      [&] {
        auto all = lines();
        return std::find(all.begin(), all.end(), "mapped") != all.end();
      },
      std::chrono::seconds(30));
  g_source_remove(poll);
  auto all = lines();
  // EXPECT rather than ASSERT: returning here would skip the signal and the waitpid() below and
  // leave the child running.
  EXPECT_TRUE(mapped);
  EXPECT_EQ(std::count(all.begin(), all.end(), "args:0:"), 1);

  // SIGUSR2 is the ordinary way out; a launcher that never showed its window gets SIGTERM instead,
  // so that waitpid() has an end to wait for.
  kill(pid, mapped ? SIGUSR2 : SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Launcher, RegistrationFailureWarnsAndExitsWithOne) {
  // A bus whose policy lets nobody own the application's name.
  test::TempDir dir;
  std::ifstream in(test::sessionBusConfig());
  std::stringstream config;
  config << in.rdbuf();
  std::string text = config.str();
  // The last matching rule of a bus policy decides, so the deny has to follow the allow. If the
  // allow is not in the configuration, replace() throws instead of leaving the policy as it was.
  text.replace(text.find("<allow own=\"*\"/>"), std::string("<allow own=\"*\"/>").size(),
               "<allow own=\"*\"/><deny own=\"zolvovpn.app\"/>");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the bus reads it.
  std::ofstream(dir.file("deny.conf")) << text;
  test::PrivateBus bus(dir.file("deny.conf"));

  Bundle bundle(true);
  Finished run = runToEnd(bundle, {}, bus.address());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("Failed to register: "), std::string::npos) << run.errors;
}
