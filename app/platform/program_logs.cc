#include "platform/program_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <utility>

#include <glib.h>

#include "async/gio.h"
#include "models/errors.h"

namespace zolvo {

namespace {

constexpr std::size_t kReportedCharacters = 20000;
// Longer than any secret or UUID.
constexpr std::size_t kMaskMargin = 4096;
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

// Literal forms of kLogNoise's alternatives: a search for them cannot overflow the stack.
constexpr std::string_view kNoisePhrases[] = {
    "use of closed network connection", "read/write on closed pipe", "connection ends > read udp",
    "connection ends > write udp"};

// The tail of a file read first; doubled while the lines kept from it are fewer than a report
// keeps, up to the limit.
constexpr goffset kFirstTail = 128 * 1024;
constexpr goffset kLongestTail = 8 * 1024 * 1024;

// The last `bytes` of the file, from the first whole line in them (all of a shorter file), and
// whether that reached the file's start.
async::Task<std::pair<std::string, bool>> _readTail(std::string path, goffset bytes) {
  async::GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  async::GPtr<GAsyncResult> opened =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_file_read_async(file.get(), G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  async::GPtr<GFileInputStream> stream(g_file_read_finish(file.get(), opened.get(), &error));
  async::throwIfError(error);
  // Seeks on a local file only move the offset: they never wait for the disk.
  auto* seekable = G_SEEKABLE(stream.get());
  g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, &error);
  async::throwIfError(error);
  const goffset size = g_seekable_tell(seekable);
  const goffset start = size > bytes ? size - bytes : 0;
  g_seekable_seek(seekable, start, G_SEEK_SET, nullptr, &error);
  async::throwIfError(error);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  async::GPtr<GAsyncResult> read =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_input_stream_read_all_async(G_INPUT_STREAM(stream.get()), text.data(), text.size(),
                                      G_PRIORITY_DEFAULT, c, cb, d);
      });
  gsize length = 0;
  g_input_stream_read_all_finish(G_INPUT_STREAM(stream.get()), read.get(), &length, &error);
  async::throwIfError(error);
  text.resize(length);
  if (start > 0) {
    // The first line is cut, maybe inside a character.
    const std::size_t end = text.find_first_of("\r\n");
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
  }
  co_return std::pair{std::move(text), start == 0};
}

// The lines of `text` that are not noise, joined by "\n".
std::string _withoutNoise(std::string_view text) {
  std::string kept;
  bool first = true;
  for (std::string_view line : _lines(text)) {
    if (isLogNoise(line)) continue;
    if (!first) kept += '\n';
    kept.append(line);
    first = false;
  }
  return kept;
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

bool isLogNoise(std::string_view line) {
  for (std::string_view phrase : kNoisePhrases) {
    if (line.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

std::string withoutColourCodes(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (g_ascii_isdigit(text[j]) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    plain += text[i++];
  }
  return plain;
}

async::Task<std::optional<std::string>> lastSingboxErrorLine(std::string logFile) {
  std::string text;
  try {
    text = (co_await _readTail(std::move(logFile), kFirstTail)).first;
  } catch (const async::GioError&) {
    co_return std::nullopt;
  }
  std::optional<std::string> last;
  for (std::string_view line : _lines(text)) {
    std::string plain = withoutColourCodes(line);
    if (plain.find("FATAL") != std::string::npos || plain.find("ERROR") != std::string::npos) {
      last = std::move(plain);
    }
  }
  co_return last;
}

std::string_view errorCause(std::string_view line) {
  const std::size_t separator = line.rfind(": ");
  return separator == std::string_view::npos ? line : line.substr(separator + 2);
}

async::Task<std::string> collectLogText(std::string dir, std::vector<std::string> secrets) {
  if (!g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) co_return "";
  std::string report;
  for (const char* name : kLoggedPrograms) {
    const std::string file = dir + "/" + name + ".log";
    if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) continue;
    std::string kept;
    for (goffset tail = kFirstTail;; tail *= 2) {
      auto [text, whole] = co_await _readTail(file, tail);
      if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
        throw FormatError(std::string(name) + ".log: не UTF-8");
      }
      kept = _withoutNoise(text);
      if (whole || tail >= kLongestTail ||
          g_utf8_strlen(kept.data(), static_cast<gssize>(kept.size())) >=
              glong(kReportedCharacters)) {
        break;
      }
    }
    // Masked before the final cut, so that a secret cut in half is still found whole.
    kept = _masked(std::string(_tail(kept, kReportedCharacters + kMaskMargin)), secrets);
    report += "===== " + std::string(name) + ".log =====\n";
    report.append(_tail(kept, kReportedCharacters));
    report += '\n';
  }
  co_return report;
}

}  // namespace zolvo
