#pragma once

#include <string>

#include "async/task.h"

namespace zolvo::async {

// The whole file. GioError on failure (G_IO_ERROR_NOT_FOUND when it does not exist).
Task<std::string> readFile(std::string path);

// Replaces the file whole and atomically: the content goes to a temporary file beside it,
// which is flushed to disk and renamed over the old one, so a crash leaves either the old or
// the new content. A new file is readable and writable by its owner only.
Task<void> replaceFile(std::string path, std::string contents);

}  // namespace zolvo::async
