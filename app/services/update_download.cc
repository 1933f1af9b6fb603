// Downloading an offered package: streamed to disk and hashed chunk by chunk, so memory stays
// flat whatever its size, then checked against the offered digest.

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <nettle/sha2.h>

#include "async/completer.h"
#include "async/gio.h"
#include "async/http.h"
#include "async/spawn.h"
#include "async/timeout.h"
#include "services/update_service.h"

namespace zolvo {

namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kMaxNameBytes = 255;

const char* const kUnsigned = "Обновление не подписано контрольной суммой — установка отменена";
const char* const kBadAddress = "Недопустимый адрес загрузки обновления — установка отменена";
const char* const kInsecure =
    "Обновление предлагается по незащищённому адресу (нужен https) — установка отменена";
const char* const kBadName = "Недопустимое имя файла обновления — установка отменена";
const char* const kDamaged = "Файл обновления повреждён — попробуйте ещё раз";
const char* const kStalled =
    "Загрузка обновления прервалась: сервер не отвечает — попробуйте ещё раз";
const char* const kTooLarge = "Файл обновления больше ожидаемого размера — загрузка отменена";

// Receives the digest once the chunked computation is closed.
class _DigestSink {
 public:
  void add(std::string digest) { _value = std::move(digest); }
  const std::string& value() const {
    if (!_value) throw std::logic_error("the digest is read before the hash is closed");
    return *_value;
  }

 private:
  std::optional<std::string> _value;
};

// SHA-256 fed chunk by chunk; closing it hands the lower-case hexadecimal digest to the sink.
// nettle picks the CPU's SHA instructions at run time; it is as fast here as libcrypto, far
// smaller, and already loaded by the TLS stack (the download benchmark compares them).
class _ChunkedSha256 {
 public:
  explicit _ChunkedSha256(_DigestSink& sink) : _sink(sink) { sha256_init(&_context); }

  void add(std::string_view chunk) {
    sha256_update(&_context, chunk.size(), reinterpret_cast<const std::uint8_t*>(chunk.data()));
  }
  void close() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&_context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    }
    _sink.add(std::move(text));
  }

 private:
  _DigestSink& _sink;
  sha256_ctx _context{};
};

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

UriPtr parseUri(const std::string& text) {
  return UriPtr(g_uri_parse(text.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr));
}

bool hasScheme(GUri* uri, const char* scheme) {
  return g_ascii_strcasecmp(g_uri_get_scheme(uri), scheme) == 0;
}

bool isLoopbackHost(const char* host) {
  if (!host) return false;
  if (g_ascii_strcasecmp(host, "localhost") == 0) return true;
  GInetAddress* address = g_inet_address_new_from_string(host);
  if (!address) return false;
  bool loopback = g_inet_address_get_is_loopback(address);
  g_object_unref(address);
  return loopback;
}

// The package runs as root once installed, so it comes over https, or over plain http only
// from a local service that is itself plain http (the tests and the demo).
void requireAllowedAddress(GUri* uri, const std::string& serviceUrl) {
  if (hasScheme(uri, "https")) return;
  if (!hasScheme(uri, "http")) throw UpdateError(kBadAddress);
  UriPtr service = parseUri(serviceUrl);
  if (!service || !hasScheme(service.get(), "http") ||
      !isLoopbackHost(g_uri_get_host(service.get()))) {
    throw UpdateError(kInsecure);
  }
}

// The last segment of the address's path, decoded; only a plain name that stays inside the
// download directory: no separators (also none encoded), no leading dot, no "..", no controls.
std::string fileName(GUri* uri) {
  std::string_view path = g_uri_get_path(uri);
  std::string segment(path.substr(path.rfind('/') + 1));
  char* decoded = g_uri_unescape_string(segment.c_str(), "/\\");
  if (!decoded) throw UpdateError(kBadName);
  std::string name(decoded);
  g_free(decoded);
  bool plain = !name.empty() && name.size() <= kMaxNameBytes && name.front() != '.' &&
               name.find("..") == std::string::npos && g_utf8_validate(name.c_str(), -1, nullptr);
  for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f;
  if (!plain) throw UpdateError(kBadName);
  return name;
}

// The package's file name; UpdateError when the offer is one this client does not install.
std::string vetted(const UpdateInfo& info, const std::string& serviceUrl) {
  if (info.sha256.empty()) throw UpdateError(kUnsigned);
  UriPtr uri = parseUri(info.url);
  if (!uri) throw UpdateError(kBadAddress);
  requireAllowedAddress(uri.get(), serviceUrl);
  return fileName(uri.get());
}

// A fresh directory in the temporary directory that only this user can enter.
std::string privateDirectory() {
  GError* error = nullptr;
  char* path = g_dir_make_tmp("zolvo-download-XXXXXX", &error);
  async::throwIfError(error);
  std::string result(path);
  g_free(path);
  return result;
}

async::Task<GFileOutputStream*> createFile(GFile* file) {
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_file_create_async(file, G_FILE_CREATE_PRIVATE, G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  GFileOutputStream* stream = g_file_create_finish(file, result.get(), &error);
  async::throwIfError(error);
  co_return stream;
}

async::Task<void> writeAll(GOutputStream* stream, std::string chunk) {
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_write_all_async(stream, chunk.data(), chunk.size(), G_PRIORITY_DEFAULT, c,
                                        cb, d);
      });
  GError* error = nullptr;
  g_output_stream_write_all_finish(stream, result.get(), nullptr, &error);
  async::throwIfError(error);
}

async::Task<void> closeStream(GOutputStream* stream) {
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_close_async(stream, G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  g_output_stream_close_finish(stream, result.get(), &error);
  async::throwIfError(error);
}

// Deletes the file when it exists.
async::Task<void> deleteFile(std::string path) {
  async::GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_file_delete_async(file.get(), G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  if (!g_file_delete_finish(file.get(), result.get(), &error) &&
      !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
    async::throwIfError(error);
  }
  if (error) g_error_free(error);
}

// Writes one chunk and then settles `done`; the task owns the chunk and a reference to the
// stream, so it may outlive the download that started it.
async::Task<void> writeChunk(async::GPtr<GFileOutputStream> stream, std::string chunk,
                             async::Completer<void> done) {
  try {
    co_await writeAll(G_OUTPUT_STREAM(stream.get()), std::move(chunk));
    done.complete();
  } catch (...) {
    done.fail(std::current_exception());
  }
}

// The next chunk of the body, or UpdateError when none arrives within `limit`.
async::Task<std::string> nextChunk(async::HttpResponse response, std::chrono::milliseconds limit) {
  try {
    std::string chunk = co_await async::withTimeout(response.read(kChunkBytes), limit);
    co_return chunk;
  } catch (const async::TimeoutError&) {
    throw UpdateError(kStalled);
  }
}

// Writes the body to `path` and yields its digest. GIO writes a local file on its worker
// threads, so each chunk is written while the next one is received and hashed.
async::Task<std::string> receive(async::HttpResponse response, std::string path, std::int64_t total,
                                 std::int64_t cap, std::chrono::milliseconds inactivityLimit,
                                 std::function<void(double)> onProgress) {
  async::GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  async::GPtr<GFileOutputStream> stream(co_await createFile(file.get()));
  _DigestSink sink;
  _ChunkedSha256 hash(sink);
  std::int64_t received = 0;
  std::optional<async::Completer<void>> writing;
  for (;;) {
    std::string chunk = co_await nextChunk(response, inactivityLimit);
    if (chunk.empty()) break;
    received += static_cast<std::int64_t>(chunk.size());
    if (received > cap) throw UpdateError(kTooLarge);
    hash.add(chunk);
    if (writing) co_await writing->wait();
    writing.emplace();
    async::spawn(
        writeChunk(async::GPtr<GFileOutputStream>(G_FILE_OUTPUT_STREAM(g_object_ref(stream.get()))),
                   std::move(chunk), *writing),
        "writing the update");
    if (total > 0 && onProgress) onProgress(static_cast<double>(received) / total);
  }
  if (writing) co_await writing->wait();
  co_await closeStream(G_OUTPUT_STREAM(stream.get()));
  hash.close();
  co_return sink.value();
}

}  // namespace

std::optional<std::string> UpdateService::refusal(const UpdateInfo& info,
                                                  const std::string& serviceUrl) {
  try {
    vetted(info, serviceUrl);
  } catch (const UpdateError& e) {
    return e.what();
  }
  return std::nullopt;
}

async::Task<std::string> UpdateService::download(UpdateInfo info,
                                                 std::function<void(double)> onProgress,
                                                 std::string serviceUrl, DownloadLimits limits) {
  const std::string name = vetted(info, serviceUrl);

  async::HttpRequest request;
  request.url = info.url;
  // The response holds the client: leaving this frame, however, closes it.
  std::optional<async::HttpResponse> sent;
  try {
    sent = co_await async::withTimeout(async::httpSend(std::move(request)), limits.inactivity);
  } catch (const async::TimeoutError&) {
    throw UpdateError(kStalled);
  }
  async::HttpResponse response = std::move(*sent);
  if (response.status != 200) {
    throw UpdateError("Сервер вернул " + std::to_string(response.status));
  }
  const std::optional<std::int64_t> announced = response.headers.contentLength();
  const std::int64_t total = announced.value_or(info.size);
  // The offered size where there is one; a body announced or sent beyond it is refused.
  const std::int64_t cap = info.size > 0 ? info.size : limits.maxPackageBytes;
  if (announced && *announced > cap) throw UpdateError(kTooLarge);

  const std::string directory = privateDirectory();
  const std::string path = directory + "/" + name;
  std::exception_ptr failure;
  std::string digest;
  try {
    digest = co_await receive(response, path, total, cap, limits.inactivity, std::move(onProgress));
  } catch (...) {
    failure = std::current_exception();
  }
  // Compared as the offer gives it: lower-case hexadecimal.
  if (!failure && digest == info.sha256) co_return path;
  co_await deleteFile(path);
  g_rmdir(directory.c_str());
  if (failure) std::rethrow_exception(failure);
  throw UpdateError(kDamaged);
}

}  // namespace zolvo
