// The service's profile answer, read as the client reads it: straight from the text to the
// profile record, every endpoint parameter and the names as they are shown. The record must be
// the one read from the parsed document (which must be the JSON library's own tree), or both
// must fail with the same text. A rejected answer must end in FormatError; any other exception
// escapes and libFuzzer reports it as a crash, as it does for a broken invariant (abort).
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "models/display_text.h"
#include "models/json_text.h"
#include "models/profile.h"

namespace {

using zolvo::FormatError;
using zolvo::Json;

void readEndpoint(const zolvo::EndpointConfig& endpoint) {
  const Json object = endpoint.object();
  for (const auto& [key, value] : object.items()) {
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

void readProfile(const zolvo::Profile& profile) {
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

constexpr std::string_view kNotAnObject = "профиль — не объект JSON";

// The profile, or the text of the error that refused it.
using Outcome = std::variant<zolvo::Profile, std::string>;

Outcome throughTheTree(std::string_view text) {
  try {
    Json json = zolvo::parseJsonText(text, "профиль");
    if (json != Json::parse(text)) std::abort();
    readDate(json);
    if (!json.is_object()) return std::string(kNotAnObject);
    return zolvo::Profile::fromJson(json);
  } catch (const FormatError& error) {
    return std::string(error.what());
  }
}

Outcome straightFromText(std::string_view text) {
  try {
    return zolvo::Profile::fromText(text, "профиль");
  } catch (const FormatError& error) {
    return std::string(error.what());
  }
}

void sameEndpoints(const std::vector<zolvo::EndpointConfig>& a,
                   const std::vector<zolvo::EndpointConfig>& b) {
  if (a.size() != b.size()) std::abort();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].protocol != b[i].protocol || a[i].name != b[i].name ||
        a[i].address != b[i].address || a[i].port != b[i].port || a[i].object() != b[i].object()) {
      std::abort();
    }
  }
}

void sameProfiles(const zolvo::Profile& a, const zolvo::Profile& b) {
  if (a.servers.size() != b.servers.size() || a.chains.size() != b.chains.size()) std::abort();
  for (std::size_t i = 0; i < a.servers.size(); ++i) {
    if (a.servers[i].name != b.servers[i].name) std::abort();
    sameEndpoints(a.servers[i].endpoints, b.servers[i].endpoints);
  }
  for (std::size_t i = 0; i < a.chains.size(); ++i)
    sameEndpoints(a.chains[i].hops, b.chains[i].hops);
  if (a.routing != b.routing || a.planName != b.planName) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome tree = throughTheTree(text);
  const Outcome read = straightFromText(text);
  if (tree.index() != read.index()) std::abort();
  if (const auto* error = std::get_if<std::string>(&tree)) {
    if (*error != std::get<std::string>(read)) std::abort();
    return 0;
  }
  sameProfiles(std::get<zolvo::Profile>(tree), std::get<zolvo::Profile>(read));
  readProfile(std::get<zolvo::Profile>(read));
  return 0;
}
