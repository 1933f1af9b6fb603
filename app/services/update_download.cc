// Downloading an offered package: streamed to disk and hashed chunk by chunk, so memory stays
// flat whatever its size, then checked against the offered digest.

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "async/gio.h"
#include "async/http.h"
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
class _ChunkedSha256 {
 public:
  explicit _ChunkedSha256(_DigestSink& sink)
      : _sink(sink), _checksum(g_checksum_new(G_CHECKSUM_SHA256)) {}
  _ChunkedSha256(const _ChunkedSha256&) = delete;
  _ChunkedSha256& operator=(const _ChunkedSha256&) = delete;
  ~_ChunkedSha256() { g_checksum_free(_checksum); }

  void add(std::string_view chunk) {
    g_checksum_update(_checksum, reinterpret_cast<const guchar*>(chunk.data()),
                      static_cast<gssize>(chunk.size()));
  }
  void close() { _sink.add(g_checksum_get_string(_checksum)); }

 private:
  _DigestSink& _sink;
  GChecksum* _checksum;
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
  GAsyncResult* result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_file_create_async(file, G_FILE_CREATE_PRIVATE, G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  GFileOutputStream* stream = g_file_create_finish(file, result, &error);
  async::throwIfError(error);
  co_return stream;
}

async::Task<void> writeAll(GOutputStream* stream, std::string chunk) {
  GAsyncResult* result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_write_all_async(stream, chunk.data(), chunk.size(), G_PRIORITY_DEFAULT, c,
                                        cb, d);
      });
  GError* error = nullptr;
  g_output_stream_write_all_finish(stream, result, nullptr, &error);
  async::throwIfError(error);
}

async::Task<void> closeStream(GOutputStream* stream) {
  GAsyncResult* result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_close_async(stream, G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  g_output_stream_close_finish(stream, result, &error);
  async::throwIfError(error);
}

// Deletes the file when it exists.
async::Task<void> deleteFile(std::string path) {
  async::GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GAsyncResult* result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_file_delete_async(file.get(), G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  if (!g_file_delete_finish(file.get(), result, &error) &&
      !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
    async::throwIfError(error);
  }
  if (error) g_error_free(error);
}

// Writes the body to `path` and yields its digest.
async::Task<std::string> receive(async::HttpResponse response, std::string path, std::int64_t total,
                                 std::function<void(double)> onProgress) {
  async::GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  async::GPtr<GFileOutputStream> stream(co_await createFile(file.get()));
  GOutputStream* output = G_OUTPUT_STREAM(stream.get());
  _DigestSink sink;
  _ChunkedSha256 hash(sink);
  std::int64_t received = 0;
  for (;;) {
    std::string chunk = co_await response.read(kChunkBytes);
    if (chunk.empty()) break;
    hash.add(chunk);
    received += static_cast<std::int64_t>(chunk.size());
    co_await writeAll(output, std::move(chunk));
    if (total > 0 && onProgress) onProgress(static_cast<double>(received) / total);
  }
  co_await closeStream(output);
  hash.close();
  co_return sink.value();
}

}  // namespace

async::Task<std::string> UpdateService::download(UpdateInfo info,
                                                 std::function<void(double)> onProgress,
                                                 std::string serviceUrl) {
  if (info.sha256.empty()) throw UpdateError(kUnsigned);
  UriPtr uri = parseUri(info.url);
  if (!uri) throw UpdateError(kBadAddress);
  requireAllowedAddress(uri.get(), serviceUrl);
  const std::string name = fileName(uri.get());

  async::HttpRequest request;
  request.url = info.url;
  // The response holds the client: leaving this frame, however, closes it.
  async::HttpResponse response = co_await async::httpSend(std::move(request));
  if (response.status != 200) {
    throw UpdateError("Сервер вернул " + std::to_string(response.status));
  }
  const std::int64_t total = response.headers.contentLength().value_or(info.size);

  const std::string directory = privateDirectory();
  const std::string path = directory + "/" + name;
  std::exception_ptr failure;
  std::string digest;
  try {
    digest = co_await receive(response, path, total, std::move(onProgress));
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
