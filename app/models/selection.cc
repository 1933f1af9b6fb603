#include "models/selection.h"

#include <charconv>

namespace zolvo {

std::string Selection::encode() const {
  return chainId ? "c:" + std::to_string(*chainId) : "e:" + std::to_string(*endpointId);
}

std::optional<Selection> Selection::decode(std::optional<std::string_view> text) {
  if (!text || text->size() <= 2) return std::nullopt;
  auto digits = text->substr(2);
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return text->starts_with("c:") ? chain(id) : endpoint(id);
}

std::optional<std::vector<EndpointConfig>> Selection::resolve(const Profile& profile) const {
  if (chainId) {
    for (const auto& chain : profile.chains) {
      if (chain.id == *chainId) return chain.hops;
    }
    return std::nullopt;
  }
  for (const auto& server : profile.servers) {
    for (const auto& endpoint : server.endpoints) {
      if (endpoint.id == *endpointId) return std::vector<EndpointConfig>{endpoint};
    }
  }
  return std::nullopt;
}

}  // namespace zolvo
