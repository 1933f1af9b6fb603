#include "platform/program_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include <glib.h>

#include "async/gio.h"
#include "models/errors.h"

namespace zolvo {

namespace {

constexpr std::size_t kReportedCharacters = 20000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kMasked = "[скрыто]";

std::vector<std::string_view> _lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The last `count` characters (code points) of valid UTF-8 text.
std::string_view _tail(std::string_view text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) continue;
    if (++characters == count) return text.substr(i - 1);
  }
  return text;
}

std::string _masked(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;  // too short to tell apart from ordinary text
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMasked.size())) {
      text.replace(at, secret.size(), kMasked);
    }
  }
  static const std::regex uuid(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return std::regex_replace(text, uuid, std::string(kMasked));
}

std::string _readWhole(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  g_file_get_contents(path.c_str(), &contents, &length, &error);
  async::throwIfError(error);
  std::string text(contents, length);
  g_free(contents);
  return text;
}

}  // namespace

std::shared_ptr<LogSink> LogSink::open(const std::string& dir, const std::string& name) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return nullptr;
  const std::string path = dir + "/" + name + ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::shared_ptr<LogSink>(new LogSink(fd));
}

void LogSink::write(std::string_view text) {
  while (_fd >= 0 && !text.empty()) {
    ssize_t n = ::write(_fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never the tunnel
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LogSink::close() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

std::string Utf8Decoder::decode(std::string_view bytes) {
  std::string input = std::move(_held) + std::string(bytes);
  _held.clear();
  std::string text;
  std::string_view rest = input;
  while (!rest.empty()) {
    const gchar* end = nullptr;
    const bool valid = g_utf8_validate_len(rest.data(), rest.size(), &end);
    const auto good = static_cast<std::size_t>(end - rest.data());
    text.append(rest.substr(0, good));
    if (valid) break;
    rest.remove_prefix(good);
    // (gunichar)-2: the bytes start a character that the next piece completes.
    if (g_utf8_get_char_validated(rest.data(), static_cast<gssize>(rest.size())) ==
        static_cast<gunichar>(-2)) {
      _held.assign(rest);
      break;
    }
    text.append(kReplacement);
    rest.remove_prefix(1);
  }
  return text;
}

std::string Utf8Decoder::finish() {
  std::string text = _held.empty() ? "" : std::string(kReplacement);
  _held.clear();
  return text;
}

void deleteOldLogs(const std::string& dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::error_code ignored;
    if (entry.symlink_status(ignored).type() == std::filesystem::file_type::regular &&
        entry.path().string().ends_with(".log")) {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

std::optional<std::string> lastSingboxError(const std::string& logFile) {
  std::string text;
  try {
    text = _readWhole(logFile);
  } catch (const async::GioError&) {
    return std::nullopt;
  }
  static const std::regex colour("\x1B\\[[0-9;]*m");
  std::optional<std::string> last;
  for (std::string_view line : _lines(text)) {
    std::string plain = std::regex_replace(std::string(line), colour, "");
    if (plain.find("FATAL") != std::string::npos || plain.find("ERROR") != std::string::npos) {
      last = std::move(plain);
    }
  }
  if (!last) return std::nullopt;
  const std::size_t separator = last->rfind(": ");
  return separator == std::string::npos ? *last : last->substr(separator + 2);
}

std::string collectLogText(const std::string& dir, const std::vector<std::string>& secrets) {
  if (!g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) return "";
  static const std::regex noise(kLogNoise);
  std::string report;
  for (const char* name : kLoggedPrograms) {
    const std::string file = dir + "/" + name + ".log";
    if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) continue;
    const std::string text = _readWhole(file);
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
      throw FormatError(std::string(name) + ".log: не UTF-8");
    }
    std::string kept;
    bool first = true;
    for (std::string_view line : _lines(text)) {
      if (std::regex_search(line.begin(), line.end(), noise)) continue;
      if (!first) kept += '\n';
      kept.append(line);
      first = false;
    }
    kept = _masked(std::move(kept), secrets);
    report += "===== " + std::string(name) + ".log =====\n";
    report.append(_tail(kept, kReportedCharacters));
    report += '\n';
  }
  return report;
}

}  // namespace zolvo
