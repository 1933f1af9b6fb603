#include "async/http.h"

#include <algorithm>
#include <array>

#include "async/gio.h"
#include "async/timeout.h"

namespace zolvo::async {

namespace detail {

// One message on its own session, and the body stream of its response. Dropping it mid-body
// is safe: libsoup then skips the rest without reading it and closes the connection.
struct HttpExchange {
  HttpExchange(SoupSession* session, GPtr<SoupMessage> message)
      : session(SOUP_SESSION(g_object_ref(session))), message(std::move(message)) {}

  GPtr<SoupSession> session;
  GPtr<SoupMessage> message;
  GPtr<GInputStream> body;
};

}  // namespace detail

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kMinChunkBytes = 64;

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

bool isScheme(GUri* uri, const char* scheme) {
  return g_ascii_strcasecmp(g_uri_get_scheme(uri), scheme) == 0;
}

// An absolute http or https address, resolved against `base` when one is given.
UriPtr parseHttpUri(const std::string& text, GUri* base = nullptr) {
  GError* error = nullptr;
  GUri* parsed =
      base ? g_uri_parse_relative(base, text.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), &error)
           : g_uri_parse(text.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), &error);
  throwIfError(error);
  UriPtr uri(parsed);
  const char* host = g_uri_get_host(uri.get());
  if (!(isScheme(uri.get(), "http") || isScheme(uri.get(), "https")) || !host || !*host) {
    throw HttpError("адрес не http(s): " + text);
  }
  return uri;
}

std::string uriText(GUri* uri) {
  char* text = g_uri_to_string(uri);
  std::string result(text);
  g_free(text);
  return result;
}

bool sameOrigin(GUri* a, GUri* b) {
  return g_ascii_strcasecmp(g_uri_get_scheme(a), g_uri_get_scheme(b)) == 0 &&
         g_ascii_strcasecmp(g_uri_get_host(a), g_uri_get_host(b)) == 0 &&
         g_uri_get_port(a) == g_uri_get_port(b);
}

// A token of RFC 9110: method and field names.
bool isToken(std::string_view text) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return g_ascii_isalnum(c) || extra.find(c) != std::string_view::npos;
  });
}

bool isFieldValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// libsoup treats a malformed method or field as a programming error; here it is a refusal.
// Values are left out of the text: they may be credentials.
void checkRequest(const HttpRequest& request) {
  if (!isToken(request.method)) throw HttpError("недопустимый метод запроса");
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isFieldValue(value)) {
      throw HttpError("недопустимый заголовок запроса " + (isToken(name) ? name : std::string()));
    }
  }
  if (!isFieldValue(request.contentType)) throw HttpError("недопустимый тип содержимого запроса");
}

GPtr<SoupSession> newSession(const HttpClientSettings& settings) {
  GPtr<SoupSession> session(soup_session_new());
  if (settings.proxy) {
    GPtr<GProxyResolver> resolver(g_simple_proxy_resolver_new(settings.proxy->c_str(), nullptr));
    soup_session_set_proxy_resolver(session.get(), resolver.get());
  }
  if (settings.tlsDatabase)
    soup_session_set_tls_database(session.get(), settings.tlsDatabase.get());
  return session;
}

// Answers the proxy's request for a login once; a refused login ends as the proxy's 407.
gboolean authenticateToProxy(SoupMessage*, SoupAuth* auth, gboolean retrying, gpointer data) {
  if (!soup_auth_is_for_proxy(auth) || retrying) return FALSE;
  const auto* login = static_cast<const ProxyLogin*>(data);
  soup_auth_authenticate(auth, login->user.c_str(), login->password.c_str());
  return FALSE;
}

GPtr<SoupMessage> newMessage(const HttpRequest& request, GUri* uri) {
  GPtr<SoupMessage> message(soup_message_new_from_uri(request.method.c_str(), uri));
  soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
  if (const auto& login = request.client.proxyLogin) {
    g_signal_connect_data(
        message.get(), "authenticate", G_CALLBACK(authenticateToProxy), new ProxyLogin(*login),
        [](gpointer data, GClosure*) { delete static_cast<ProxyLogin*>(data); }, GConnectFlags(0));
  }
  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
  for (const auto& [name, value] : request.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (request.body) {
    GBytes* body = g_bytes_new(request.body->data(), request.body->size());
    soup_message_set_request_body_from_bytes(
        message.get(), request.contentType.empty() ? nullptr : request.contentType.c_str(), body);
    g_bytes_unref(body);
  }
  return message;
}

bool isFollowedRedirect(int status) {
  constexpr std::array<int, 5> followed = {301, 302, 303, 307, 308};
  return std::find(followed.begin(), followed.end(), status) != followed.end();
}

// Adapts the request to the redirect from `from` to `to` with `status`, as browsers do: a 303
// (and a 301 or 302 after POST) continues as GET without a body, and credentials stay with
// their origin.
void redirectRequest(HttpRequest& request, int status, GUri* from, GUri* to) {
  if (isScheme(from, "https") && !isScheme(to, "https")) {
    throw HttpError("перенаправление с https на http отклонено: " + uriText(to));
  }
  if (!sameOrigin(from, to)) {
    std::erase_if(request.headers, [](const auto& header) {
      return g_ascii_strcasecmp(header.first.c_str(), "Authorization") == 0;
    });
  }
  bool toGet = (status == 303 && request.method != "HEAD") ||
               ((status == 301 || status == 302) && request.method == "POST");
  if (toGet) {
    request.method = "GET";
    request.body.reset();
    request.contentType.clear();
  }
}

Task<std::string> readChunk(std::shared_ptr<detail::HttpExchange> exchange, std::size_t max) {
  GInputStream* stream = exchange->body.get();
  GPtr<GAsyncResult> result =
      co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_input_stream_read_bytes_async(stream, max, G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(stream, result.get(), &error);
  throwIfError(error);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string chunk = size > 0 ? std::string(data, size) : std::string();
  g_bytes_unref(bytes);
  co_return chunk;
}

HttpError tooLarge(std::size_t maxBytes) {
  return HttpError("ответ больше допустимых " + std::to_string(maxBytes) + " байт");
}

Task<std::string> readRest(std::shared_ptr<detail::HttpExchange> exchange,
                           std::optional<std::int64_t> declared, std::size_t maxBytes) {
  if (declared && static_cast<std::uint64_t>(*declared) > maxBytes) throw tooLarge(maxBytes);
  std::string body;
  if (declared) body.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    std::string chunk = co_await readChunk(exchange, kChunkBytes);
    if (chunk.empty()) co_return body;
    if (chunk.size() > maxBytes - body.size()) throw tooLarge(maxBytes);
    body += chunk;
  }
}

Task<HttpReply> fetch(HttpRequest request, std::size_t maxBytes) {
  HttpResponse response = co_await httpSend(std::move(request));
  std::string body = co_await response.readAll(maxBytes);
  co_return HttpReply{response.status, std::move(response.url), response.headers, std::move(body)};
}

}  // namespace

HttpHeaders::HttpHeaders(SoupMessageHeaders* headers)
    : _headers(soup_message_headers_ref(headers), &soup_message_headers_unref) {}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  const char* value = soup_message_headers_get_list(_headers.get(), std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> HttpHeaders::mediaType() const {
  const char* type = soup_message_headers_get_content_type(_headers.get(), nullptr);
  if (!type) return std::nullopt;
  char* lower = g_ascii_strdown(type, -1);
  std::string result(lower);
  g_free(lower);
  return result;
}

std::optional<std::string> HttpHeaders::charset() const {
  GHashTable* params = nullptr;
  if (!soup_message_headers_get_content_type(_headers.get(), &params) || !params) {
    return std::nullopt;
  }
  std::optional<std::string> charset;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, params);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    if (g_ascii_strcasecmp(static_cast<const char*>(key), "charset") == 0 && value) {
      charset = static_cast<const char*>(value);
    }
  }
  g_hash_table_destroy(params);
  return charset;
}

std::optional<std::int64_t> HttpHeaders::contentLength() const {
  if (soup_message_headers_get_encoding(_headers.get()) != SOUP_ENCODING_CONTENT_LENGTH) {
    return std::nullopt;
  }
  return soup_message_headers_get_content_length(_headers.get());
}

HttpResponse::HttpResponse(int status, std::string url, HttpHeaders headers,
                           std::shared_ptr<detail::HttpExchange> exchange)
    : status(status),
      url(std::move(url)),
      headers(std::move(headers)),
      _exchange(std::move(exchange)) {}

Task<std::string> HttpResponse::read(std::size_t max) const {
  // libsoup cannot read a chunked body's trailer into a buffer of less than two bytes.
  return readChunk(_exchange, std::max(max, kMinChunkBytes));
}

Task<std::string> HttpResponse::readAll(std::size_t maxBytes) const {
  return readRest(_exchange, headers.contentLength(), maxBytes);
}

Task<HttpResponse> httpSend(HttpRequest request) {
  checkRequest(request);
  UriPtr uri = parseHttpUri(request.url);
  GPtr<SoupSession> session = newSession(request.client);
  for (int redirects = 0;; ++redirects) {
    auto exchange =
        std::make_shared<detail::HttpExchange>(session.get(), newMessage(request, uri.get()));
    GPtr<GAsyncResult> result =
        co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          soup_session_send_async(exchange->session.get(), exchange->message.get(),
                                  G_PRIORITY_DEFAULT, c, cb, d);
        });
    GError* error = nullptr;
    exchange->body.reset(soup_session_send_finish(exchange->session.get(), result.get(), &error));
    throwIfError(error);

    int status = static_cast<int>(soup_message_get_status(exchange->message.get()));
    HttpHeaders headers(soup_message_get_response_headers(exchange->message.get()));
    auto location = headers.get("Location");
    if (!isFollowedRedirect(status) || !location) {
      co_return HttpResponse(status, uriText(uri.get()), std::move(headers), std::move(exchange));
    }
    if (redirects >= request.client.maxRedirects) throw HttpError("слишком много перенаправлений");
    UriPtr next = parseHttpUri(*location, uri.get());
    redirectRequest(request, status, uri.get(), next.get());
    uri = std::move(next);
  }
}

Task<HttpReply> httpFetch(HttpRequest request, std::chrono::milliseconds limit,
                          std::size_t maxBytes) {
  return withTimeout(fetch(std::move(request), maxBytes), limit);
}

}  // namespace zolvo::async
