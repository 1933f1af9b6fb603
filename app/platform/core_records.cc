#include "platform/core_records.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <glib.h>

#include "async/loop.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kEndLimit = 5s;
constexpr auto kEndPoll = 100ms;

std::optional<std::string> _readProc(int pid, const char* entry) {
  gchar* contents = nullptr;
  gsize length = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string text(contents, length);
  g_free(contents);
  return text;
}

// The start time in clock ticks since boot (field 22 of /proc/PID/stat); none once it is gone.
std::optional<unsigned long long> _startTime(int pid) {
  const std::optional<std::string> stat = _readProc(pid, "stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold blanks; the fields after it do not.
  std::istringstream fields(stat->substr(stat->rfind(')') + 1));
  std::string field;
  for (int index = 3; index < 22 && fields >> field; ++index) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

bool _isScript(const std::string& program) {
  std::ifstream file(program, std::ios::binary);
  char start[2] = {};
  return file.read(start, 2) && start[0] == '#' && start[1] == '!';
}

// Whether the process runs `program`: its argv[0] and its executable, or, for a script, its
// argv[1] after the interpreter. The command line is readable also for a process that holds
// capabilities; its executable is not, and is then taken from the command line alone.
bool _runs(int pid, const std::string& program) {
  const std::optional<std::string> cmdline = _readProc(pid, "cmdline");
  if (!cmdline) return false;
  const std::string first(cmdline->c_str());
  if (first == program) {
    std::error_code error;
    std::string executable =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return error == std::errc::permission_denied;
    // A core replaced by an update since it started.
    if (executable.ends_with(" (deleted)")) executable.resize(executable.size() - 10);
    return executable == std::filesystem::weakly_canonical(program, error).string();
  }
  return first.size() + 1 < cmdline->size() &&
         std::string(cmdline->c_str() + first.size() + 1) == program && _isScript(program);
}

}  // namespace

void CoreRecords::add(int pid, const std::string& program) {
  if (pid <= 0 || std::find(_cores.begin(), _cores.end(), program) == _cores.end()) return;
  const std::optional<unsigned long long> started = _startTime(pid);
  if (!started) return;
  _own.push_back({pid, *started, program});
  _write();
}

void CoreRecords::remove(int pid) {
  std::erase_if(_own, [pid](const Record& record) { return record.pid == pid; });
  _write();
}

std::vector<int> CoreRecords::signalLeftovers() {
  std::vector<int> signalled;
  for (const Record& record : _read()) {
    bool own = false;
    for (const Record& mine : _own) own = own || mine.pid == record.pid;
    const bool core = std::find(_cores.begin(), _cores.end(), record.program) != _cores.end();
    if (own || !core || _startTime(record.pid) != record.startTime ||
        !_runs(record.pid, record.program)) {
      continue;
    }
    if (kill(record.pid, SIGTERM) == 0) signalled.push_back(record.pid);
  }
  _write();
  return signalled;
}

async::Task<void> CoreRecords::endLeftovers() {
  const std::vector<int> signalled = signalLeftovers();
  for (auto waited = 0ms; waited < kEndLimit; waited += kEndPoll) {
    bool running = false;
    for (int pid : signalled) running = running || kill(pid, 0) == 0;
    if (!running) co_return;
    co_await async::sleep(kEndPoll);
  }
}

std::vector<CoreRecords::Record> CoreRecords::_read() const {
  std::vector<Record> records;
  gchar* contents = nullptr;
  if (!g_file_get_contents(_file.c_str(), &contents, nullptr, nullptr)) return records;
  std::istringstream lines(contents);
  g_free(contents);
  // "PID START-TIME PROGRAM" per line; the program path may hold blanks.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Record record;
    if (!(fields >> record.pid >> record.startTime)) continue;
    std::getline(fields >> std::ws, record.program);
    if (record.pid > 0 && !record.program.empty()) records.push_back(std::move(record));
  }
  return records;
}

void CoreRecords::_write() const {
  std::string text;
  for (const Record& record : _own) {
    text += std::to_string(record.pid) + " " + std::to_string(record.startTime) + " " +
            record.program + "\n";
  }
  // A few bytes; without the directory (nothing started yet) there is nothing to keep.
  g_file_set_contents_full(_file.c_str(), text.data(), static_cast<gssize>(text.size()),
                           G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
}

}  // namespace zolvo
