#include "services/service_bodies.h"

#include <glib.h>

#include <algorithm>

#include "models/json_text.h"
#include "models/text.h"

namespace zolvo {

namespace {

// GLib's validators stop at a NUL, which is a character like any other here.
bool isUtf8(std::string_view bytes) {
  for (std::size_t start = 0; start <= bytes.size();) {
    std::size_t nul = std::min(bytes.find('\0', start), bytes.size());
    if (!g_utf8_validate_len(bytes.data() + start, nul - start, nullptr)) return false;
    start = nul + 1;
  }
  return true;
}

std::string asciiText(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x80) throw FormatError("ответ сервера не в кодировке US-ASCII");
  }
  return bytes;
}

std::string latin1Text(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

std::string convertedText(const std::string& bytes, const char* charset) {
  gsize written = 0;
  GError* error = nullptr;
  char* text = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset, nullptr,
                         &written, &error);
  if (error) {
    g_error_free(error);
    throw FormatError(std::string("ответ сервера не в кодировке ") + charset);
  }
  std::string result(text, written);
  g_free(text);
  return result;
}

// The body in a charset this client knows; none for another one. The set is small on purpose:
// a charset name from outside never picks a converter beyond these.
std::optional<std::string> textInCharset(const std::string& bytes, std::string charset) {
  for (char& c : charset) c = g_ascii_tolower(c);
  if (charset == "utf-8" || charset == "utf8") return utf8BodyText(bytes);
  if (charset == "us-ascii" || charset == "ascii") return asciiText(bytes);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    return latin1Text(bytes);
  }
  if (charset == "windows-1251" || charset == "cp1251") {
    return convertedText(bytes, "WINDOWS-1251");
  }
  if (charset == "koi8-r") return convertedText(bytes, "KOI8-R");
  return std::nullopt;
}

}  // namespace

std::string utf8BodyText(const std::string& bytes) {
  if (!isUtf8(bytes)) throw FormatError("ответ сервера не в кодировке UTF-8");
  return bytes;
}

Json parseServiceObject(std::string_view text) {
  Json value = parseJsonText(text, "ответ сервера");
  if (!value.is_object()) throw FormatError("ответ сервера — не объект JSON");
  return value;
}

std::string serviceErrorMessage(int status, const std::string& body) {
  std::string fallback = "Ошибка сервера (" + std::to_string(status) + ")";
  try {
    Json object = parseServiceObject(utf8BodyText(body));
    auto detail = object.find("detail");
    if (detail == object.end() || detail->is_null()) return fallback;
    return detail->is_string() ? detail->get<std::string>() : detail->dump();
  } catch (const FormatError&) {
    return fallback;
  }
}

std::string tokenFrom(std::string_view text) {
  Json object = parseServiceObject(text);
  auto token = object.find("token");
  if (token == object.end() || !token->is_string()) {
    throw FormatError("в ответе сервера нет строки \"token\"");
  }
  // The token goes into a header of every later request, where a control character (a line
  // break above all) cannot stand.
  const auto& value = token->get_ref<const std::string&>();
  if (std::any_of(value.begin(), value.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    throw FormatError("в ответе сервера недопустимый \"token\": управляющие символы");
  }
  return value;
}

std::string decodeBodyText(const std::string& body, const std::optional<std::string>& mediaType,
                           const std::optional<std::string>& charset) {
  if (charset) {
    if (auto text = textInCharset(body, *charset)) return *text;
  }
  if (mediaType == "application/json") return utf8BodyText(body);
  return latin1Text(body);
}

std::vector<std::string> networkLines(std::string_view text) {
  std::vector<std::string> networks;
  while (!text.empty()) {
    std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    std::string_view line = trimmed(text.substr(0, end));
    if (line.find('/') != std::string_view::npos) networks.emplace_back(line);
    if (end < text.size() && text.compare(end, 2, "\r\n") == 0) ++end;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return networks;
}

}  // namespace zolvo
