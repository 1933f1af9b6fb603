#include "services/report.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include <gio/gio.h>

namespace zolvo::report {

std::string details(const std::optional<std::string>& diagnosis, std::string_view logs) {
  std::string text;
  if (diagnosis) text = "===== Диагностика =====\n" + *diagnosis;
  if (!logs.empty()) {
    if (!text.empty()) text += "\n";
    text += logs;
  }
  return text;
}

std::string gzipBase64(std::string_view text) {
  if (text.empty()) return {};
  GConverter* gzip = G_CONVERTER(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 6));
  std::vector<char> out(text.size() + text.size() / 1000 + 64);
  gsize read = 0;
  gsize written = 0;
  GError* error = nullptr;
  // One call with the whole input and FLUSH_FLAGS_INPUT_AT_END: the buffer is larger than
  // deflate's worst case, so it finishes in one step.
  auto result = g_converter_convert(gzip, text.data(), text.size(), out.data(), out.size(),
                                    G_CONVERTER_INPUT_AT_END, &read, &written, &error);
  g_object_unref(gzip);
  if (result != G_CONVERTER_FINISHED) {
    std::string why = error ? error->message : "incomplete";
    g_clear_error(&error);
    throw std::runtime_error("gzip: " + why);
  }
  char* encoded = g_base64_encode(reinterpret_cast<const guchar*>(out.data()), written);
  std::string base64(encoded);
  g_free(encoded);
  return base64;
}

std::string happenedAt(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(at.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string result(text, length);
  char tail[16];
  if (fraction % 1000 == 0) {
    std::snprintf(tail, sizeof tail, ".%03dZ", static_cast<int>(fraction / 1000));
  } else {
    std::snprintf(tail, sizeof tail, ".%06dZ", static_cast<int>(fraction));
  }
  return result + tail;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

Json build(std::string_view level, std::string_view message, std::string_view details,
           std::string_view appVersion, std::chrono::system_clock::time_point at) {
  Json report = Json::object();
  report["level"] = level;
  report["platform"] = "linux";
  report["app_version"] = appVersion;
  report["message"] = message;
  report["details_gz"] = gzipBase64(details);
  report["happened_at"] = happenedAt(at);
  return report;
}

}  // namespace zolvo::report
