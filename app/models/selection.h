#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/profile.h"

namespace zolvo {

// The user's choice: one endpoint of a server, or one cascade.
struct Selection {
  static Selection endpoint(std::int64_t id) { return Selection{id, std::nullopt}; }
  static Selection chain(std::int64_t id) { return Selection{std::nullopt, id}; }

  // "c:<chainId>" or "e:<endpointId>".
  std::string encode() const;
  static std::optional<Selection> decode(std::optional<std::string_view> text);
  // The hops, entry first; none when nothing in the profile matches. A cascade may resolve to
  // an empty list.
  std::optional<std::vector<EndpointConfig>> resolve(const Profile& profile) const;

  bool operator==(const Selection&) const = default;

  std::optional<std::int64_t> endpointId;
  std::optional<std::int64_t> chainId;
};

}  // namespace zolvo
