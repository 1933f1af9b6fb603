#include "services/profile_cache.h"

#include <functional>
#include <string_view>

#include "async/file.h"
#include "async/gio.h"

namespace zolvo {

namespace {
std::size_t fingerprint(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}
}  // namespace

ProfileCache::ProfileCache(std::string path) : _path(std::move(path)) {
  async::removeStaleTemporaries(_path);
}

async::Task<std::optional<std::string>> ProfileCache::read() {
  std::optional<std::string> text;
  try {
    text = co_await async::readFile(_path);
  } catch (const async::GioError& e) {
    if (!e.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) throw;
  }
  if (text) _stored = fingerprint(*text);
  co_return text;
}

async::Task<void> ProfileCache::write(std::string text) {
  const std::size_t next = fingerprint(text);
  if (_stored == next) co_return;
  // Unknown while the write runs: a failed write leaves either content behind.
  _stored.reset();
  co_await async::replaceFile(_path, std::move(text));
  _stored = next;
}

}  // namespace zolvo
