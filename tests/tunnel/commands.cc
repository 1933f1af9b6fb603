#include "commands.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <glib.h>

#include "support/run_program.h"

extern char** environ;

namespace zolvo::tunnel {

namespace {

std::vector<char*> _argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

std::string _joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv) {
  test::ProgramResult result = test::runProgram(argv);
  return CommandResult{result.exitCode, std::move(result.output)};
}

int runInheritingOutput(const std::vector<std::string>& argv) {
  auto args = _argv(argv);
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    g_error_free(error);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string check(const std::vector<std::string>& argv) {
  CommandResult result = run(argv);
  if (result.exitCode != 0) {
    throw std::runtime_error(_joined(argv) + " failed: " + result.output);
  }
  return result.output;
}

Background::Background(const std::vector<std::string>& argv, std::string logFile)
    : _logFile(std::move(logFile)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, _logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto args = _argv(argv);
  const int failed = posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + _joined(argv));
}

Background::~Background() {
  if (_pid <= 0) return;
  kill(_pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(_pid, nullptr, WNOHANG) == _pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A server that ignores SIGTERM would keep its namespace busy.
  kill(_pid, SIGKILL);
  waitpid(_pid, nullptr, 0);
}

void Background::waitFor(const std::string& marker, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (log().find(marker) == std::string::npos) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      throw std::runtime_error("ended before \"" + marker + "\": " + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("no \"" + marker + "\" in time: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Background::log() const {
  return readText(_logFile);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string programPath(const std::string& name) {
  gchar* found = g_find_program_in_path(name.c_str());
  if (found != nullptr) {
    std::string path(found);
    g_free(found);
    return path;
  }
  const std::string system = "/usr/sbin/" + name;
  return g_file_test(system.c_str(), G_FILE_TEST_IS_EXECUTABLE) ? system : "";
}

void writeText(const std::string& path, const std::string& text, int mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace zolvo::tunnel
