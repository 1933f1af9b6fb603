// Feeds arbitrary JSON to the profile and routing readers. A rejected document must end in
// FormatError; any other exception escapes and libFuzzer reports it as a crash, as it does for
// a broken invariant (abort).
#include <cstdint>
#include <cstdlib>

#include "models/profile.h"

namespace {

using zolvo::FormatError;
using zolvo::Json;
using zolvo::RoutingSettings;

// The JSON form must read back into an equal record, also through its text.
void checkRoundTrip(const RoutingSettings& settings) {
  Json json = settings.toJson();
  if (!(RoutingSettings::fromJson(json) == settings)) std::abort();
  if (!(RoutingSettings::fromJson(Json::parse(json.dump())) == settings)) std::abort();
  if (!(settings.copy() == settings)) std::abort();
}

void readEndpoint(const zolvo::EndpointConfig& endpoint) {
  for (const auto& [key, value] : endpoint.raw.items()) {
    try {
      std::string text = endpoint.str(key, "fallback");
      if (value.is_string() && text != value.get_ref<const std::string&>()) std::abort();
      if (value.is_null() && text != "fallback") std::abort();
    } catch (const FormatError&) {
      if (value.is_string() || value.is_null()) std::abort();
    }
  }
}

void readProfile(const Json& json) {
  try {
    zolvo::Profile profile = zolvo::Profile::fromJson(json);
    checkRoundTrip(profile.routing);
    for (const auto& server : profile.servers) {
      for (const auto& endpoint : server.endpoints) readEndpoint(endpoint);
    }
    for (const auto& chain : profile.chains) {
      for (const auto& hop : chain.hops) readEndpoint(hop);
    }
  } catch (const FormatError&) {
  }
}

void readRouting(const Json& json) {
  try {
    checkRoundTrip(RoutingSettings::fromJson(json));
  } catch (const FormatError&) {
  }
}

void readDate(const Json& json) {
  if (!json.is_string()) return;
  try {
    zolvo::parseIso8601(json.get_ref<const std::string&>());
  } catch (const FormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json json = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  readProfile(json);
  readRouting(json);
  readDate(json);
  return 0;
}
