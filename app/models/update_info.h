#pragma once

// An offered build, as the service's update check describes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/profile.h"

namespace zolvo {

struct UpdateInfo {
  // From the check's response object; FormatError when it is malformed.
  static UpdateInfo fromJson(const Json& object);

  std::string version;
  bool force = false;
  std::string url;
  std::string sha256;     // empty: the offer cannot be verified and is not installed
  std::int64_t size = 0;  // bytes; 0 when unknown, never negative
  std::string notes;

  bool operator==(const UpdateInfo&) const = default;
};

// The build offered by the check's answer `body`, or none when it offers none. FormatError
// when the body is no JSON object or the offer is malformed.
std::optional<UpdateInfo> readUpdateOffer(std::string_view body);

}  // namespace zolvo
