#pragma once

// The log files of the outside programs: one per program in the logs directory, appended to
// while it runs, cleared at every connect, and read back for reports.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"

namespace zolvo {

// Lines that every program repeats when a connection ends; kept in the files, left out of reports.
inline constexpr const char* kLogNoise =
    "use of closed network connection|read/write on closed pipe|connection ends > (read|write) udp";

// Whether `line` is noise: it matches kLogNoise somewhere. Linear in the line's length.
bool isLogNoise(std::string_view line);

// `text` without terminal colour sequences (ESC "[", digits and ";", "m"); linear, any length.
std::string withoutColourCodes(std::string_view text);

// The programs whose logs reports carry, in report order.
inline constexpr const char* kLoggedPrograms[] = {"xray", "sing-box", "openvpn"};

// An open log file. Writes go straight to the file; after close() they are dropped.
class LogSink {
 public:
  // Creates the directory (owner only) and opens `dir`/`name`.log for appending (a new file is
  // readable by its owner only); none when either fails.
  static std::shared_ptr<LogSink> open(const std::string& dir, const std::string& name);

  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink() { close(); }

  void write(std::string_view text);
  void close();

 private:
  explicit LogSink(int fd) : _fd(fd) {}
  int _fd;
};

// Turns the bytes of a program's output into UTF-8 text piece by piece: a character split
// between two pieces waits for the rest, and malformed bytes become U+FFFD.
class Utf8Decoder {
 public:
  std::string decode(std::string_view bytes);
  // What is still held back, as U+FFFD; at the end of the output.
  std::string finish();

 private:
  std::string _held;
};

// Deletes the regular files named *.log directly inside `dir`; failures are ignored.
void deleteOldLogs(const std::string& dir);

// The last FATAL or ERROR line among the last lines of a sing-box log, colour codes removed.
// None without such a line or without a readable file.
async::Task<std::optional<std::string>> lastSingboxErrorLine(std::string logFile);
// The cause in such a line: the part after the last ": ", or the whole line without one.
std::string_view errorCause(std::string_view line);

// The logs of the programs in `dir` for a report, each under its "===== name.log ====="
// heading, noise lines left out, with every text in `secrets`, anything shaped like a UUID and
// the destinations the user visited (all hosts but those in `shown`, see log_privacy.h)
// masked, each then cut to its last 20000 characters. Only the end of each file is read,
// without blocking the loop; the files stay as they are. Empty when the directory does not
// exist; a log that is a link or not a regular file is left out. FormatError when a log is not
// UTF-8; GioError when it cannot be read.
async::Task<std::string> collectLogText(std::string dir, std::vector<std::string> secrets,
                                        std::vector<std::string> shown);

}  // namespace zolvo
