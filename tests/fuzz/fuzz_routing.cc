// The routing settings (from the profile or the user's store) and the Xray document built from
// them. The JSON form reads back into an equal record, and no empty or blank list entry reaches
// the document: Xray takes "" in a list of domains as matching every name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/xray_config.h"
#include "models/json_text.h"
#include "models/profile.h"

namespace {

using zolvo::FormatError;
using zolvo::Json;
using zolvo::RoutingSettings;

void checkRoundTrip(const RoutingSettings& settings) {
  Json json = settings.toJson();
  if (!(RoutingSettings::fromJson(json) == settings)) std::abort();
  if (!(RoutingSettings::fromJson(Json::parse(json.dump())) == settings)) std::abort();
  if (!(settings.copy() == settings)) std::abort();
}

bool isBlank(const Json& entry) {
  if (!entry.is_string()) return false;
  const auto& text = entry.get_ref<const std::string&>();
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

void checkLists(const Json& document) {
  for (const Json& server : document["dns"]["servers"]) {
    if (!server.is_object()) continue;
    for (const Json& entry : server["domains"]) {
      if (isBlank(entry)) std::abort();
    }
  }
  for (const Json& rule : document["routing"]["rules"]) {
    for (const char* key : {"domain", "ip"}) {
      if (!rule.contains(key)) continue;
      if (rule[key].empty()) std::abort();
      for (const Json& entry : rule[key]) {
        if (isBlank(entry)) std::abort();
      }
    }
  }
}

const zolvo::EndpointConfig& hop() {
  static const zolvo::EndpointConfig endpoint(Json{{"id", 1},
                                                   {"protocol", "vless_reality"},
                                                   {"name", "hop"},
                                                   {"address", "198.51.100.1"},
                                                   {"port", 443}});
  return endpoint;
}

const zolvo::ProxyCredentials kLogin{"user", "password"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    RoutingSettings settings = RoutingSettings::fromJson(zolvo::parseJsonText(text, "маршруты"));
    checkRoundTrip(settings);
    checkLists(zolvo::buildXrayConfig(std::span(&hop(), 1), settings, kLogin));
  } catch (const FormatError&) {
  }
  return 0;
}
