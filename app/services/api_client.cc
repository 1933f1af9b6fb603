#include "services/api_client.h"

#include <glib.h>

#include "async/gio.h"
#include "models/text.h"
#include "services/service_bodies.h"

namespace zolvo {

namespace {

// The body's text by the charset of its Content-Type.
std::string bodyText(const async::HttpReply& response) {
  return decodeBodyText(response.body, response.headers.mediaType(), response.headers.charset());
}

std::vector<std::pair<std::string, std::string>> headersWith(
    const std::optional<std::string>& token) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  return headers;
}

}  // namespace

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
  throw ApiException(serviceErrorMessage(response.status, response.body), response.status);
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
  token = tokenFrom(bodyText(response));
  co_return *token;
}

async::Task<std::string> ApiClient::changePassword(std::string currentPassword,
                                                   std::string newPassword) {
  Json body = {{"current_password", std::move(currentPassword)},
               {"new_password", std::move(newPassword)}};
  auto response =
      co_await _send("POST", "/api/auth/password", std::move(body), _limits.changePassword);
  _check(response);
  token = tokenFrom(bodyText(response));
  co_return *token;
}

async::Task<std::string> ApiClient::profileText() {
  auto response = co_await _send("GET", "/api/client/profile", std::nullopt, _limits.profile);
  _check(response);
  co_return utf8BodyText(response.body);
}

async::Task<std::vector<std::string>> ApiClient::ruCidrs() {
  auto response = co_await _send("GET", "/api/client/geo/ru-cidrs", std::nullopt, _limits.ruCidrs);
  _check(response);
  co_return networkLines(bodyText(response));
}

async::Task<void> ApiClient::sendLog(Json report) {
  auto response = co_await _send("POST", "/api/client/logs", std::move(report), _limits.sendLog);
  _check(response);
}

}  // namespace zolvo
