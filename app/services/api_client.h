#pragma once

// The account service's HTTP API. A client holds only its base address and token; each request
// runs on a short-lived HTTP client of its own and must be complete within its time limit.
//
// Failures: an error status is an ApiException whose message is meant for the user; a time
// limit that passes is an async::TimeoutError; everything else (transport failures, refusals of
// the HTTP layer, bodies that do not decode or parse as expected) propagates as it is.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "async/http.h"
#include "async/task.h"
#include "models/profile.h"

namespace zolvo {

// An error status from the service, with a message to show unchanged.
class ApiException : public std::runtime_error {
 public:
  ApiException(std::string message, int statusCode)
      : std::runtime_error(message), _message(std::move(message)), _statusCode(statusCode) {}
  const std::string& message() const { return _message; }
  int statusCode() const { return _statusCode; }

 private:
  std::string _message;
  int _statusCode;
};

// How long each operation may take, headers and body together.
struct ApiLimits {
  std::chrono::milliseconds login = std::chrono::seconds(15);
  std::chrono::milliseconds changePassword = std::chrono::seconds(15);
  std::chrono::milliseconds profile = std::chrono::seconds(15);
  std::chrono::milliseconds ruCidrs = std::chrono::seconds(30);
  std::chrono::milliseconds sendLog = std::chrono::seconds(20);
};

class ApiClient {
 public:
  ApiClient(std::string baseUrl, std::optional<std::string> token, ApiLimits limits = {},
            async::HttpClientSettings http = {});

  // The client must outlive each operation it runs: login and changePassword store the new
  // token in it when they end.

  // Signs in (never with the current token) and stores the token it answers.
  async::Task<std::string> login(std::string username, std::string password);
  // The service answers with a new token, which replaces the current one.
  async::Task<std::string> changePassword(std::string currentPassword, std::string newPassword);
  // The profile answer's text exactly as the service sent it (UTF-8), for Profile::fromText.
  async::Task<std::string> profileText();
  // The networks of the Russian networks list: the lines that contain "/", trimmed.
  async::Task<std::vector<std::string>> ruCidrs();
  async::Task<void> sendLog(Json report);

  // The base address without its trailing "/", followed by `path`; an unusable address fails.
  std::string _uri(std::string_view path) const;
  std::vector<std::pair<std::string, std::string>> _headers() const;
  // ApiException for a status of 400 or more.
  static void _check(const async::HttpReply& response);

  std::string baseUrl;
  std::optional<std::string> token;

 private:
  async::Task<async::HttpReply> _send(std::string method, std::string_view path,
                                      std::optional<Json> body, std::chrono::milliseconds limit,
                                      bool withToken = true) const;

  ApiLimits _limits;
  async::HttpClientSettings _http;
};

}  // namespace zolvo
