#pragma once

// HTTP requests on the loop, over libsoup. Every request gets a short-lived session of its own,
// so no connection outlives it and each request can have its own proxy. The response arrives
// in two steps: httpSend() yields the status and headers, and the body is then read in chunks
// (or whole, with a size cap). httpFetch() does both within one time limit.
//
// Redirects are followed by this layer, never by libsoup: at most `maxRedirects` times, never
// from https to http, and without the Authorization header once the origin changes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "async/task.h"

namespace zolvo::async {

// No body that the client reads whole needs more; a larger one is refused.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// A request or response that this layer refuses: an unusable address or header, a redirect it
// will not follow, a body above its cap. Failures of the transport itself are GioErrors.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A user name and password that a proxy asks for.
struct ProxyLogin {
  std::string user;
  std::string password;
};

// The settings of the short-lived client that carries one request.
struct HttpClientSettings {
  // Every connection goes through this proxy ("socks5://127.0.0.1:10808", "http://host:port",
  // or "direct://" for none). Without it, the system's proxy settings apply.
  std::optional<std::string> proxy;
  // Given to an HTTP proxy that asks for a login (status 407); offered once, never to the
  // server itself.
  std::optional<ProxyLogin> proxyLogin;
  // Trusted certificate authorities for https in place of the system's store.
  std::shared_ptr<GTlsDatabase> tlsDatabase;
  int maxRedirects = 5;
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaderList headers;
  // Sent with `contentType` as its Content-Type, which replaces one given in `headers`.
  std::optional<std::string> body;
  std::string contentType;
  HttpClientSettings client;
};

// The headers of a response. Copies share them.
class HttpHeaders {
 public:
  // Holds a reference of its own to `headers`.
  explicit HttpHeaders(SoupMessageHeaders* headers);

  // The value; several fields of that name are joined with ", ".
  std::optional<std::string> get(std::string_view name) const;
  // The Content-Type without its parameters, in lower case ("application/json").
  std::optional<std::string> mediaType() const;
  // The charset parameter of the Content-Type, as given.
  std::optional<std::string> charset() const;
  // The Content-Length, when the body is sent with one.
  std::optional<std::int64_t> contentLength() const;

 private:
  std::shared_ptr<SoupMessageHeaders> _headers;
};

namespace detail {
struct HttpExchange;
}

// A response whose headers have arrived. Its body is read with read() or readAll(); dropping
// the response abandons the rest of the body and closes the connection.
class HttpResponse {
 public:
  HttpResponse(int status, std::string url, HttpHeaders headers,
               std::shared_ptr<detail::HttpExchange> exchange);

  // The next chunk of at most `max` bytes (a `max` below 64 counts as 64); an empty text at
  // the end of the body.
  Task<std::string> read(std::size_t max = 64 * 1024) const;
  // The rest of the body. HttpError, without reading it, when its Content-Length is above
  // `maxBytes`, and as soon as more than `maxBytes` bytes have arrived.
  Task<std::string> readAll(std::size_t maxBytes = kMaxBodyBytes) const;

  int status;
  std::string url;  // the address that answered, after redirects
  HttpHeaders headers;

 private:
  std::shared_ptr<detail::HttpExchange> _exchange;
};

// Sends the request and follows redirects; yields once the headers of the final response are
// in. Any status is a response; only a transport failure or a refusal of this layer fails.
Task<HttpResponse> httpSend(HttpRequest request);

// A complete response.
struct HttpReply {
  int status;
  std::string url;
  HttpHeaders headers;
  std::string body;
};

// Sends the request and reads the whole body (see readAll), all within `limit`: when it passes
// first, the request is abandoned and the failure is a TimeoutError.
Task<HttpReply> httpFetch(HttpRequest request, std::chrono::milliseconds limit,
                          std::size_t maxBytes = kMaxBodyBytes);

}  // namespace zolvo::async
