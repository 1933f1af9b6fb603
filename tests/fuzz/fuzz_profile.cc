// The service's profile answer, read as the client reads it: the JSON text, the profile record,
// every endpoint parameter and the names as they are shown. A rejected answer must end in
// FormatError; any other exception escapes and libFuzzer reports it as a crash, as it does for
// a broken invariant (abort).
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/display_text.h"
#include "models/json_text.h"
#include "models/profile.h"

namespace {

using zolvo::FormatError;
using zolvo::Json;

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

// A shown name is valid UTF-8 and never longer than its limit.
void show(const std::string& name) {
  const std::string shown = zolvo::ellipsized(name);
  if (!g_utf8_validate_len(shown.data(), shown.size(), nullptr)) std::abort();
  if (g_utf8_strlen(shown.data(), static_cast<gssize>(shown.size())) >
      static_cast<glong>(zolvo::kShownNameLength)) {
    std::abort();
  }
  if (shown.size() < name.size() && !shown.ends_with("…")) std::abort();
}

void readProfile(const Json& json) {
  zolvo::Profile profile = zolvo::Profile::fromJson(json);
  if (profile.planName) show(*profile.planName);
  for (const auto& server : profile.servers) {
    show(server.name);
    for (const auto& endpoint : server.endpoints) {
      show(endpoint.name);
      readEndpoint(endpoint);
    }
  }
  for (const auto& chain : profile.chains) {
    show(chain.name);
    for (const auto& hop : chain.hops) readEndpoint(hop);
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Json json = zolvo::parseJsonText(text, "профиль");
    readDate(json);
    readProfile(json);
  } catch (const FormatError&) {
  }
  return 0;
}
