#pragma once

// Outside programs for the test lab, run from the test process without the loop: argument
// vectors only, never a shell.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zolvo::tunnel {

struct CommandResult {
  int exitCode = -1;   // -1 unless it exited normally
  std::string output;  // standard output, then standard error
};

// Runs `argv` to its end.
CommandResult run(const std::vector<std::string>& argv);
// Runs `argv`; std::runtime_error with its output unless it exits with 0.
std::string check(const std::vector<std::string>& argv);

// A program left running, its output going to a file; ended with SIGTERM (and waited for)
// when the object goes.
class Background {
 public:
  Background(const std::vector<std::string>& argv, std::string logFile);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  // Waits until the log holds `marker`; std::runtime_error with the log when the program ends
  // first or `limit` passes.
  void waitFor(const std::string& marker, std::chrono::seconds limit = std::chrono::seconds(20));
  std::string log() const;
  const std::string& logFile() const { return _logFile; }
  pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
  std::string _logFile;
};

std::string readText(const std::string& path);
// The program `name` as found in PATH or /usr/sbin (where a root-less PATH may not look); empty
// when it is not installed.
std::string programPath(const std::string& name);
void writeText(const std::string& path, const std::string& text, int mode = 0600);

}  // namespace zolvo::tunnel

namespace zolvo::tunnel {
// Runs `argv` to its end, its output going where this process's goes; the exit code, or -1.
int runInheritingOutput(const std::vector<std::string>& argv);
}  // namespace zolvo::tunnel
