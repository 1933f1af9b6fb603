#pragma once

#include <string>
#include <string_view>

#include "async/task.h"

namespace zolvo::async {

// The whole file. GioError on failure (G_IO_ERROR_NOT_FOUND when it does not exist).
Task<std::string> readFile(std::string path);

// Replaces the file whole and atomically: the content goes to a temporary file beside it
// ("NAME.XXXXXX"), which is flushed to disk and renamed over the old one, so a crash leaves
// either the old or the new content. The file is readable and writable by its owner only.
Task<void> replaceFile(std::string path, std::string contents);

// Removes what a killed replaceFile of `path` left beside it, and every file in the same
// directory whose name starts with `otherPrefix` (when not empty). For start-up, before any
// write of `path` runs.
void removeStaleTemporaries(const std::string& path, std::string_view otherPrefix = {});

// The directory of the running executable ("." when it cannot be read).
std::string executableDir();

}  // namespace zolvo::async
