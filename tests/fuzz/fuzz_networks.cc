// The Russian networks list as the service sends it, in each charset the client knows. The first
// byte picks the Content-Type; the rest is the body. Every network read is one trimmed line.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "services/service_bodies.h"

namespace {

using zolvo::FormatError;

struct ContentType {
  std::optional<std::string> mediaType;
  std::optional<std::string> charset;
};

const std::array<ContentType, 8> kTypes = {{
    {"application/json", std::nullopt},
    {"application/json", "utf-8"},
    {"text/plain", std::nullopt},
    {"text/plain", "us-ascii"},
    {"text/plain", "iso-8859-1"},
    {"text/plain", "windows-1251"},
    {"text/plain", "koi8-r"},
    {std::nullopt, "x-unknown"},
}};

bool isSpaceAtEdge(const std::string& line) {
  const std::string_view edges = " \t\n\v\f\r";
  return edges.find(line.front()) != std::string_view::npos ||
         edges.find(line.back()) != std::string_view::npos;
}

void readNetworks(const std::string& text) {
  for (const std::string& line : zolvo::networkLines(text)) {
    if (line.find('/') == std::string::npos) std::abort();
    if (line.find_first_of("\r\n") != std::string::npos || isSpaceAtEdge(line)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ContentType& type = kTypes[data[0] % kTypes.size()];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const std::string text = zolvo::decodeBodyText(body, type.mediaType, type.charset);
    readNetworks(text);
  } catch (const FormatError&) {
  }
  return 0;
}
