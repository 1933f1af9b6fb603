#pragma once

// A program started on the loop whose standard output is kept line by line, for tests that
// wait for what it says. Ended with SIGTERM when the object goes.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/process.h"
#include "async/spawn.h"
#include "support/run_task.h"

namespace zolvo::test {

class WatchedProgram {
 public:
  explicit WatchedProgram(std::vector<std::string> argv)
      : _process(async::Process::start(
            {.argv = std::move(argv), .environment = {}, .workingDirectory = {}})),
        _lines(std::make_shared<std::vector<std::string>>()) {
    async::spawn(_read(_process, _lines), "reading a watched program");
  }
  WatchedProgram(const WatchedProgram&) = delete;
  WatchedProgram& operator=(const WatchedProgram&) = delete;
  ~WatchedProgram() {
    _process->terminate();
    runLoopUntil([&] { return _process->hasExited(); });
  }

  int pid() const { return _process->pid(); }
  // Whether it printed `line` within the limit.
  bool says(const std::string& line) const {
    return runLoopUntil([&] { return heard(line); }, std::chrono::seconds(20));
  }
  bool heard(const std::string& line) const {
    return std::find(_lines->begin(), _lines->end(), line) != _lines->end();
  }
  // Every line it printed, for a failed expectation.
  std::string output() const {
    std::string text;
    for (const std::string& line : *_lines) text += line + "\n";
    return text;
  }

 private:
  static async::Task<void> _read(std::shared_ptr<async::Process> process,
                                 std::shared_ptr<std::vector<std::string>> lines) {
    while (auto line = co_await process->readLine(async::ProcessPipe::out)) {
      lines->push_back(*line);
    }
  }

  std::shared_ptr<async::Process> _process;
  std::shared_ptr<std::vector<std::string>> _lines;
};

}  // namespace zolvo::test
