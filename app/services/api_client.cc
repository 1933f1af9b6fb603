#include "services/api_client.h"

#include <glib.h>

#include "async/gio.h"
#include "models/text.h"

namespace zolvo {

namespace {

// Deeper than any document of the API. A limit keeps later recursion over a parsed value
// (comparison, serialisation) from exhausting the stack on a hostile body.
constexpr int kMaxJsonDepth = 64;

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxJsonDepth) throw FormatError("ответ сервера: слишком глубокая вложенность");
      return true;
    });
  } catch (const Json::parse_error& e) {
    throw FormatError("ответ сервера — не JSON (байт " + std::to_string(e.byte) + ")");
  }
}

Json parseObject(std::string_view text) {
  Json value = parseJson(text);
  if (!value.is_object()) throw FormatError("ответ сервера — не объект JSON");
  return value;
}

// GLib's validators stop at a NUL, which is a character like any other here.
bool isUtf8(std::string_view bytes) {
  for (std::size_t start = 0; start <= bytes.size();) {
    std::size_t nul = std::min(bytes.find('\0', start), bytes.size());
    if (!g_utf8_validate_len(bytes.data() + start, nul - start, nullptr)) return false;
    start = nul + 1;
  }
  return true;
}

std::string utf8Text(const std::string& bytes) {
  if (!isUtf8(bytes)) throw FormatError("ответ сервера не в кодировке UTF-8");
  return bytes;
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
  if (charset == "utf-8" || charset == "utf8") return utf8Text(bytes);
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

std::string errorMessage(const async::HttpReply& response) {
  std::string fallback = "Ошибка сервера (" + std::to_string(response.status) + ")";
  try {
    Json body = parseObject(utf8Text(response.body));
    auto detail = body.find("detail");
    if (detail == body.end() || detail->is_null()) return fallback;
    return detail->is_string() ? detail->get<std::string>() : detail->dump();
  } catch (const FormatError&) {
    return fallback;
  }
}

std::string tokenOf(const async::HttpReply& response) {
  Json body = parseObject(decodeBodyText(response));
  auto token = body.find("token");
  if (token == body.end() || !token->is_string()) {
    throw FormatError("в ответе сервера нет строки \"token\"");
  }
  return token->get<std::string>();
}

std::vector<std::pair<std::string, std::string>> headersWith(
    const std::optional<std::string>& token) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  return headers;
}

}  // namespace

std::string decodeBodyText(const async::HttpReply& response) {
  if (auto charset = response.headers.charset()) {
    if (auto text = textInCharset(response.body, *charset)) return *text;
  }
  if (response.headers.mediaType() == "application/json") return utf8Text(response.body);
  return latin1Text(response.body);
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

ApiClient::ApiClient(std::string baseUrl, std::optional<std::string> token, ApiLimits limits,
                     async::HttpClientSettings http)
    : baseUrl(std::move(baseUrl)),
      token(std::move(token)),
      _limits(limits),
      _http(std::move(http)) {}

std::string ApiClient::_uri(std::string_view path) const {
  std::string_view base = baseUrl;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string uri = std::string(base) + std::string(path);
  GError* error = nullptr;
  g_uri_is_valid(uri.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), &error);
  async::throwIfError(error);
  return uri;
}

std::vector<std::pair<std::string, std::string>> ApiClient::_headers() const {
  return headersWith(token);
}

void ApiClient::_check(const async::HttpReply& response) {
  if (response.status < 400) return;
  throw ApiException(errorMessage(response), response.status);
}

async::Task<async::HttpReply> ApiClient::_send(std::string method, std::string_view path,
                                               std::optional<Json> body,
                                               std::chrono::milliseconds limit,
                                               bool withToken) const {
  async::HttpRequest request;
  request.method = std::move(method);
  request.url = _uri(path);
  request.headers = headersWith(withToken ? token : std::nullopt);
  if (body) {
    request.body = compactJson(*body);
    request.contentType = "application/json; charset=utf-8";
  }
  request.client = _http;
  return async::httpFetch(std::move(request), limit);
}

async::Task<std::string> ApiClient::login(std::string username, std::string password) {
  Json body = {{"username", std::move(username)}, {"password", std::move(password)}};
  auto response = co_await _send("POST", "/api/auth/login", std::move(body), _limits.login, false);
  _check(response);
  token = tokenOf(response);
  co_return *token;
}

async::Task<std::string> ApiClient::changePassword(std::string currentPassword,
                                                   std::string newPassword) {
  Json body = {{"current_password", std::move(currentPassword)},
               {"new_password", std::move(newPassword)}};
  auto response =
      co_await _send("POST", "/api/auth/password", std::move(body), _limits.changePassword);
  _check(response);
  token = tokenOf(response);
  co_return *token;
}

async::Task<Json> ApiClient::profileJson() {
  auto response = co_await _send("GET", "/api/client/profile", std::nullopt, _limits.profile);
  _check(response);
  co_return parseObject(utf8Text(response.body));
}

async::Task<std::vector<std::string>> ApiClient::ruCidrs() {
  auto response = co_await _send("GET", "/api/client/geo/ru-cidrs", std::nullopt, _limits.ruCidrs);
  _check(response);
  co_return networkLines(decodeBodyText(response));
}

async::Task<void> ApiClient::sendLog(Json report) {
  auto response = co_await _send("POST", "/api/client/logs", std::move(report), _limits.sendLog);
  _check(response);
}

}  // namespace zolvo
