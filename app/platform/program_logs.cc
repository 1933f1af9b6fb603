#include "platform/program_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <utility>

#include <gio/gunixinputstream.h>
#include <glib.h>

#include "async/gio.h"
#include "models/errors.h"
#include "platform/log_privacy.h"
#include "platform/paths.h"

namespace zolvo {

namespace {

constexpr std::size_t kReportedCharacters = 20000;
// What is masked first beyond the characters reported: masking changes the length.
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

std::size_t _characters(std::string_view text) {
  return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// The secrets, anything shaped like a UUID, and the destinations the user visited, masked.
std::string _masked(std::string text, const std::vector<std::string>& secrets,
                    const std::vector<std::string>& shown) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;  // too short to tell apart from ordinary text
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMasked.size())) {
      text.replace(at, secret.size(), kMasked);
    }
  }
  static const std::regex uuid(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return withoutDestinations(std::regex_replace(text, uuid, std::string(kMasked)), shown);
}

// The last 20000 characters of `kept` once masked. Whole lines are masked, so that no secret or
// name is cut in half, and more of them until the masked text is long enough.
std::string _reported(std::string_view kept, const std::vector<std::string>& secrets,
                      const std::vector<std::string>& shown) {
  for (std::size_t taken = kReportedCharacters + kMaskMargin;; taken *= 2) {
    std::string_view end = _tail(kept, taken);
    const bool whole = end.size() == kept.size();
    if (const std::size_t lineStart = end.find('\n'); !whole && lineStart != end.npos) {
      end.remove_prefix(lineStart + 1);
    }
    const std::string masked = _masked(std::string(end), secrets, shown);
    if (whole || _characters(masked) >= kReportedCharacters) {
      return std::string(_tail(masked, kReportedCharacters));
    }
  }
}

// Literal forms of kLogNoise's alternatives: a search for them cannot overflow the stack.
constexpr std::string_view kNoisePhrases[] = {
    "use of closed network connection", "read/write on closed pipe", "connection ends > read udp",
    "connection ends > write udp"};

// The tail of a file read first; doubled while the lines kept from it are fewer than a report
// keeps, up to the limit.
constexpr goffset kFirstTail = 128 * 1024;
constexpr goffset kLongestTail = 8 * 1024 * 1024;

// A descriptor that is closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : _fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : _fd(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(_fd, other._fd);
    return *this;
  }
  ~Descriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  int get() const { return _fd; }
  int release() { return std::exchange(_fd, -1); }
  explicit operator bool() const { return _fd >= 0; }

 private:
  int _fd;
};

async::GioError _systemError(const std::string& path, int code) {
  return async::GioError(g_error_new(G_IO_ERROR, g_io_error_from_errno(code), "%s: %s",
                                     path.c_str(), g_strerror(code)));
}

// The logs directory itself, never a link to another one.
Descriptor _openDirectory(const std::string& dir) {
  return Descriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// `name` in the directory when it is a regular file of its own, opened with `flags`; not a
// link, and not a FIFO or a device, which could block the opening or the reading. On failure
// the descriptor is empty and errno says why: ELOOP for a link, EINVAL for another kind of file.
Descriptor _openRegular(int dir, const std::string& name, int flags, mode_t mode = 0) {
  Descriptor file(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  struct stat status {};
  if (file && (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
    file = Descriptor(-1);
    errno = EINVAL;
  }
  return file;
}

// What a failed opening of a log means: the log is not there (also when a link or something
// other than a file stands in its place), or a failure of the system.
bool _absent(int code) {
  return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EINVAL || code == ENXIO;
}

// The last `bytes` of the log `name` in `dir`, from the first whole line in them (all of a
// shorter file), and whether that reached the file's start; none when the log is absent.
async::Task<std::optional<std::pair<std::string, bool>>> _readTail(std::string dir,
                                                                   std::string name,
                                                                   goffset bytes) {
  const std::string path = dir + "/" + name;
  Descriptor directory = _openDirectory(dir);
  if (!directory) {
    if (_absent(errno)) co_return std::nullopt;
    throw _systemError(dir, errno);
  }
  Descriptor file = _openRegular(directory.get(), name, O_RDONLY);
  if (!file) {
    if (_absent(errno)) co_return std::nullopt;
    throw _systemError(path, errno);
  }
  // Seeks on a local file only move the offset: they never wait for the disk.
  const off_t size = lseek(file.get(), 0, SEEK_END);
  const off_t start = size > bytes ? size - bytes : 0;
  if (size < 0 || lseek(file.get(), start, SEEK_SET) < 0) throw _systemError(path, errno);
  async::GPtr<GInputStream> stream(g_unix_input_stream_new(file.release(), TRUE));
  std::string text(static_cast<std::size_t>(size - start), '\0');
  async::GPtr<GAsyncResult> read =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_input_stream_read_all_async(stream.get(), text.data(), text.size(), G_PRIORITY_DEFAULT, c,
                                      cb, d);
      });
  GError* error = nullptr;
  gsize length = 0;
  g_input_stream_read_all_finish(stream.get(), read.get(), &length, &error);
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
  try {
    paths::ensurePrivateDirectory(dir);
  } catch (const async::GioError&) {
    return nullptr;
  }
  const Descriptor directory = _openDirectory(dir);
  if (!directory) return nullptr;
  Descriptor file =
      _openRegular(directory.get(), name + ".log", O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file) return nullptr;
  return std::shared_ptr<LogSink>(new LogSink(file.release()));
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
  Descriptor directory = _openDirectory(dir);
  if (!directory) return;
  const int fd = directory.get();
  struct Closer {
    void operator()(DIR* listing) const { closedir(listing); }
  };
  Descriptor copy(dup(fd));  // the listing takes it over
  std::unique_ptr<DIR, Closer> listing(copy ? fdopendir(copy.get()) : nullptr);
  if (!listing) return;
  copy.release();
  while (const dirent* entry = readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    struct stat status {};
    if (name.ends_with(".log") && fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      unlinkat(fd, entry->d_name, 0);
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
    const std::filesystem::path file(logFile);
    auto read = co_await _readTail(file.parent_path(), file.filename(), kFirstTail);
    if (!read) co_return std::nullopt;
    text = std::move(read->first);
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

async::Task<std::string> collectLogText(std::string dir, std::vector<std::string> secrets,
                                        std::vector<std::string> shown) {
  std::string report;
  for (const char* name : kLoggedPrograms) {
    std::optional<std::string> kept;
    for (goffset tail = kFirstTail;; tail *= 2) {
      auto read = co_await _readTail(dir, std::string(name) + ".log", tail);
      if (!read) break;
      const auto& [text, whole] = *read;
      if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
        throw FormatError(std::string(name) + ".log: не UTF-8");
      }
      kept = _withoutNoise(text);
      if (whole || tail >= kLongestTail || _characters(*kept) >= kReportedCharacters) break;
    }
    if (!kept) continue;
    report += "===== " + std::string(name) + ".log =====\n";
    report += _reported(*kept, secrets, shown);
    report += '\n';
  }
  co_return report;
}

}  // namespace zolvo
