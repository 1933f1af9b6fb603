#pragma once

// The report object uploaded to the service after connects, failures and failed updates.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/profile.h"

namespace zolvo::report {

// The details text: the diagnosis (under its heading) and the logs, whichever are not empty.
std::string details(const std::optional<std::string>& diagnosis, std::string_view logs);

// UTF-8 text compressed as gzip (level 6, standard header) and encoded as standard Base64; an
// empty text stays empty.
std::string gzipBase64(std::string_view text);

// UTC, ISO 8601 with milliseconds, and microseconds only when they are not zero: "…T…:….123Z".
std::string happenedAt(std::chrono::system_clock::time_point at);

// `text` with every occurrence of each secret replaced by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// The report in its key order.
Json build(std::string_view level, std::string_view message, std::string_view details,
           std::string_view appVersion, std::chrono::system_clock::time_point at);

}  // namespace zolvo::report
