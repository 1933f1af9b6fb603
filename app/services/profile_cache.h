#pragma once

// The last profile text received from the service, in a file of its own beside the
// preferences: a preference write never copies it, and it is rewritten only when the profile
// itself changed.

#include <cstddef>
#include <optional>
#include <string>

#include "async/task.h"

namespace zolvo {

class ProfileCache {
 public:
  // Removes what a killed write left beside `path`; construct it before any write runs.
  explicit ProfileCache(std::string path);

  // The stored text; none when nothing is stored. GioError when the file cannot be read.
  async::Task<std::optional<std::string>> read();
  // Stores `text` unless it is what the file already holds; ends when it is on disk.
  async::Task<void> write(std::string text);

  const std::string& path() const { return _path; }

 private:
  std::string _path;
  // What the file is known to hold, as a hash: the text itself is not kept in memory.
  std::optional<std::size_t> _stored;
};

}  // namespace zolvo
