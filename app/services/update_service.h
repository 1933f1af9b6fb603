#pragma once

// Self-update: asking the service for a newer build. (Download and installation live beside
// the check in this module.)

#include <cstdint>
#include <optional>
#include <string>

#include "async/task.h"
#include "models/profile.h"

namespace zolvo {

// An offered build.
struct UpdateInfo {
  // From the check's response object; FormatError when it is malformed.
  static UpdateInfo fromJson(const Json& object);

  std::string version;
  bool force = false;
  std::string url;
  std::string sha256;  // empty: no verification
  std::int64_t size = 0;
  std::string notes;
};

namespace UpdateService {

// The build offered for this version, or none. Fails on network errors, time-outs and
// malformed answers.
async::Task<std::optional<UpdateInfo>> check(std::string baseUrl);

// The version stamped into this build.
async::Task<std::string> currentVersion();

}  // namespace UpdateService

}  // namespace zolvo
