#include "async/http.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "async/gio.h"
#include "async/timeout.h"
#include "support/local_server.h"
#include "support/run_task.h"

using namespace std::chrono_literals;
namespace async = zolvo::async;
using zolvo::test::LocalServer;
using zolvo::test::respond;
using zolvo::test::runTask;

namespace {

// What a handler saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::optional<std::string> header(const char* name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::nullopt : std::optional(found->second);
  }
  std::map<std::string, std::string> headers;
  std::string body;
};

Seen see(SoupServerMessage* message) {
  Seen seen;
  seen.method = soup_server_message_get_method(message);
  seen.path = g_uri_get_path(soup_server_message_get_uri(message));
  SoupMessageHeadersIter iter;
  const char* name = nullptr;
  const char* value = nullptr;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
  while (soup_message_headers_iter_next(&iter, &name, &value)) seen.headers[name] = value;
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  seen.body.assign(data ? data : "", size);
  g_bytes_unref(body);
  return seen;
}

void redirect(SoupServerMessage* message, int status, const std::string& location) {
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Location",
                               location.c_str());
  respond(message, status, "moved");
}

// Sends the status and headers of a body of `length` bytes, then nothing: the server stalls.
void stallAfterHeaders(SoupServerMessage* message, goffset length) {
  soup_server_message_set_status(message, 200, nullptr);
  soup_message_headers_set_content_length(soup_server_message_get_response_headers(message),
                                          length);
}

void chunked(SoupServerMessage* message, const std::string& body) {
  soup_server_message_set_status(message, 200, nullptr);
  auto* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  auto* out = soup_server_message_get_response_body(message);
  soup_message_body_append(out, SOUP_MEMORY_COPY, body.data(), body.size());
  soup_message_body_complete(out);
}

async::HttpRequest get(std::string url) {
  async::HttpRequest request;
  request.url = std::move(url);
  return request;
}

async::HttpReply fetch(async::HttpRequest request, std::size_t maxBytes = async::kMaxBodyBytes) {
  return runTask(async::httpFetch(std::move(request), 10s, maxBytes));
}

// The error that `request` fails with, rethrown as the type a case expects.
template <class Error>
std::string failureOf(async::HttpRequest request, std::size_t maxBytes = async::kMaxBodyBytes) {
  try {
    fetch(std::move(request), maxBytes);
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no failure of the expected type";
  return {};
}

}  // namespace

TEST(Http, SendsTheRequestAndReadsTheResponse) {
  LocalServer server;
  Seen seen;
  server.handle("/echo", [&](SoupServerMessage* message) {
    seen = see(message);
    soup_message_headers_append(soup_server_message_get_response_headers(message), "X-Answer",
                                "one");
    soup_message_headers_append(soup_server_message_get_response_headers(message), "X-Answer",
                                "two");
    respond(message, 201, "{\"ok\":true}", "Application/JSON; Charset=KOI8-R");
  });
  async::HttpRequest request = get(server.url("/echo?q=1"));
  request.method = "PUT";
  request.headers = {{"Content-Type", "text/plain"}, {"X-Token", "abc"}};
  request.body = "тело";
  request.contentType = "application/json; charset=utf-8";

  auto reply = fetch(request);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/echo");
  EXPECT_EQ(seen.header("X-Token"), "abc");
  EXPECT_EQ(seen.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen.body, "тело");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.url, server.url("/echo?q=1"));
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  EXPECT_EQ(reply.headers.mediaType(), "application/json");
  EXPECT_EQ(reply.headers.charset(), "KOI8-R");
  EXPECT_EQ(reply.headers.contentLength(), 11);
  EXPECT_EQ(reply.headers.get("x-answer"), "one, two");
  EXPECT_EQ(reply.headers.get("X-Missing"), std::nullopt);
}

TEST(Http, AGetWithoutBodyKeepsItsOwnContentType) {
  LocalServer server;
  Seen seen;
  server.handle("/", [&](SoupServerMessage* message) {
    seen = see(message);
    soup_server_message_set_status(message, 204, nullptr);
  });
  async::HttpRequest request = get(server.url("/"));
  request.headers = {{"Content-Type", "application/json"}};
  auto reply = fetch(request);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.headers.mediaType(), std::nullopt);
}

TEST(Http, ReadsTheBodyChunkByChunk) {
  LocalServer server;
  std::string body(100000, 'a');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  server.handle("/", [&](SoupServerMessage* message) { chunked(message, body); });

  auto chunks = runTask([](std::string url) -> async::Task<std::vector<std::string>> {
    async::HttpResponse response = co_await async::httpSend(get(url));
    std::vector<std::string> chunks;
    for (;;) {
      std::string chunk = co_await response.read(7000);
      if (chunk.empty()) co_return chunks;
      chunks.push_back(std::move(chunk));
    }
  }(server.url("/")));
  std::string joined;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.size(), 7000u);
    joined += chunk;
  }
  EXPECT_EQ(joined, body);
}

TEST(Http, FollowsRedirectsTheWayBrowsersDo) {
  struct Case {
    int status;
    const char* method;
    const char* arrivesAs;
    bool keepsBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {307, "POST", "POST", true}, {308, "POST", "POST", true},
      {302, "PUT", "PUT", true},   {301, "GET", "GET", false},
  };
  for (const auto& c : cases) {
    LocalServer server;
    Seen seen;
    server.handle("/from", [&](SoupServerMessage* m) { redirect(m, c.status, "../to?x=1"); });
    server.handle("/to", [&](SoupServerMessage* message) {
      seen = see(message);
      respond(message, 200, "arrived");
    });
    async::HttpRequest request = get(server.url("/from"));
    request.method = c.method;
    if (std::string(c.method) != "GET") {
      request.body = "payload";
      request.contentType = "text/plain";
    }
    auto reply = fetch(request);
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "arrived");
    EXPECT_EQ(reply.url, server.url("/to?x=1"));
    EXPECT_EQ(seen.method, c.arrivesAs);
    EXPECT_EQ(seen.body, c.keepsBody ? "payload" : "");
  }
}

TEST(Http, FollowsAtMostFiveRedirects) {
  LocalServer server;
  server.handle("/hop", [&](SoupServerMessage* message) {
    int left = std::stoi(g_uri_get_path(soup_server_message_get_uri(message)) + 5);
    if (left == 0) return respond(message, 200, "end");
    redirect(message, 302, "/hop/" + std::to_string(left - 1));
  });
  EXPECT_EQ(fetch(get(server.url("/hop/5"))).body, "end");
  EXPECT_EQ(failureOf<async::HttpError>(get(server.url("/hop/6"))),
            "слишком много перенаправлений");

  async::HttpRequest none = get(server.url("/hop/1"));
  none.client.maxRedirects = 0;
  EXPECT_EQ(failureOf<async::HttpError>(none), "слишком много перенаправлений");
}

TEST(Http, ARedirectStatusWithoutLocationIsTheResponse) {
  LocalServer server;
  server.handle("/", [](SoupServerMessage* message) { respond(message, 302, "stay"); });
  auto reply = fetch(get(server.url("/")));
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "stay");
}

TEST(Http, CredentialsStayWithTheirOrigin) {
  LocalServer first;
  LocalServer second;
  std::vector<std::optional<std::string>> seen;
  auto record = [&](SoupServerMessage* message) {
    seen.push_back(see(message).header("Authorization"));
    respond(message, 200, "ok");
  };
  first.handle("/same", [](SoupServerMessage* m) { redirect(m, 307, "/end"); });
  first.handle("/other", [&](SoupServerMessage* m) { redirect(m, 307, second.url("/end")); });
  first.handle("/end", record);
  second.handle("/end", record);

  for (const char* path : {"/same", "/other"}) {
    async::HttpRequest request = get(first.url(path));
    request.headers = {{"Authorization", "Bearer secret"}};
    fetch(request);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Bearer secret");
  EXPECT_EQ(seen[1], std::nullopt);
}

TEST(Http, HttpsIsVerifiedAndNeverRedirectsToHttp) {
  LocalServer secure(LocalServer::Scheme::https);
  LocalServer plain;
  LocalServer secureToo(LocalServer::Scheme::https);
  bool plainReached = false;
  plain.handle("/", [&](SoupServerMessage* message) {
    plainReached = true;
    respond(message, 200, "plain");
  });
  secure.handle("/page", [](SoupServerMessage* message) { respond(message, 200, "secure"); });
  secure.handle("/down", [&](SoupServerMessage* m) { redirect(m, 302, plain.url("/")); });
  secure.handle("/across", [&](SoupServerMessage* m) { redirect(m, 302, secure.url("/page")); });

  async::HttpRequest request = get(secure.url("/page"));
  request.client.tlsDatabase = secure.trust();
  EXPECT_EQ(fetch(request).body, "secure");

  request.url = secure.url("/across");
  EXPECT_EQ(fetch(request).body, "secure");

  request.url = secure.url("/down");
  EXPECT_EQ(failureOf<async::HttpError>(request),
            "перенаправление с https на http отклонено: " + plain.url("/"));
  EXPECT_FALSE(plainReached);

  // A certificate nobody vouches for is refused by the TLS layer.
  request.url = secure.url("/page");
  request.client.tlsDatabase = secureToo.trust();
  try {
    fetch(request);
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const async::GioError& e) {
    EXPECT_EQ(e.domain(), G_TLS_ERROR);
  }
}

TEST(Http, RefusesBodiesAboveTheCap) {
  constexpr std::size_t cap = 1000;
  struct Case {
    const char* name;
    std::function<void(SoupServerMessage*)> answer;
    bool refused;
  };
  const Case cases[] = {
      // Never sent: refusing it without reading is the only way to end before the limit.
      {"declared above the cap", [](SoupServerMessage* m) { stallAfterHeaders(m, cap + 1); }, true},
      {"streamed above the cap",
       [](SoupServerMessage* m) { chunked(m, std::string(cap + 1, 'x')); }, true},
      {"declared at the cap", [](SoupServerMessage* m) { respond(m, 200, std::string(cap, 'x')); },
       false},
      {"streamed at the cap", [](SoupServerMessage* m) { chunked(m, std::string(cap, 'x')); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.handle("/", c.answer);
    if (c.refused) {
      EXPECT_EQ(failureOf<async::HttpError>(get(server.url("/")), cap),
                "ответ больше допустимых 1000 байт");
    } else {
      EXPECT_EQ(fetch(get(server.url("/")), cap).body.size(), cap);
    }
  }
}

TEST(Http, TheTimeLimitCoversTheBody) {
  LocalServer server;
  server.handle("/stall", [](SoupServerMessage* m) { stallAfterHeaders(m, 10); });
  server.handle("/ok", [](SoupServerMessage* m) { respond(m, 200, "ok"); });
  EXPECT_THROW(runTask(async::httpFetch(get(server.url("/stall")), 200ms)), async::TimeoutError);
  // The abandoned response left the loop free: the same server still answers.
  EXPECT_EQ(fetch(get(server.url("/ok"))).body, "ok");
}

TEST(Http, AbandoningAResponseMidBodyLeavesTheLoopFree) {
  LocalServer server;
  server.handle("/stall", [](SoupServerMessage* m) {
    stallAfterHeaders(m, 100);
    soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_STATIC, "first",
                             5);
  });
  server.handle("/ok", [](SoupServerMessage* m) { respond(m, 200, "ok"); });
  auto first = runTask([](std::string url) -> async::Task<std::string> {
    async::HttpResponse response = co_await async::httpSend(get(url));
    co_return co_await response.read();
  }(server.url("/stall")));
  EXPECT_EQ(first, "first");
  EXPECT_EQ(fetch(get(server.url("/ok"))).body, "ok");
}

TEST(Http, RefusesUnusableRequests) {
  enum class Kind { http, gio };
  struct Case {
    const char* name;
    std::function<void(async::HttpRequest&)> change;
    Kind kind;
  };
  const Case cases[] = {
      {"not an address", [](auto& r) { r.url = "not an address"; }, Kind::gio},
      {"other scheme", [](auto& r) { r.url = "ftp://127.0.0.1/"; }, Kind::http},
      {"no host", [](auto& r) { r.url = "http:///path"; }, Kind::http},
      {"line break in a value",
       [](auto& r) {
         r.headers = {{"Authorization", "a\r\nX: y"}};
       },
       Kind::http},
      {"blank in a name",
       [](auto& r) {
         r.headers = {{"Bad Name", "v"}};
       },
       Kind::http},
      {"empty name",
       [](auto& r) {
         r.headers = {{"", "v"}};
       },
       Kind::http},
      {"method with a blank", [](auto& r) { r.method = "GE T"; }, Kind::http},
      {"line break in the content type",
       [](auto& r) {
         r.body = "x";
         r.contentType = "text/plain\r\nX: y";
       },
       Kind::http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::HttpRequest request = get("http://127.0.0.1:9/");
    c.change(request);
    if (c.kind == Kind::http) {
      failureOf<async::HttpError>(request);
    } else {
      failureOf<async::GioError>(request);
    }
  }
}

TEST(Http, AProxyPerRequest) {
  LocalServer proxy;
  Seen seen;
  proxy.handle("/", [&](SoupServerMessage* message) {
    seen = see(message);
    respond(message, 200, "via proxy");
  });
  // The name does not resolve anywhere: only the proxy is ever contacted.
  async::HttpRequest request = get("http://service.invalid/path");
  request.client.proxy = proxy.url();
  EXPECT_EQ(fetch(request).body, "via proxy");
  EXPECT_EQ(seen.header("Host"), "service.invalid");
  EXPECT_EQ(seen.path, "/path");
}

// A proxy that asks for a login, as Xray's HTTP entry does; the login goes only to it.
TEST(Http, AProxyLoginIsGivenWhenTheProxyAsksForIt) {
  LocalServer proxy;
  std::vector<std::optional<std::string>> offered;
  proxy.handle("/", [&](SoupServerMessage* message) {
    const Seen seen = see(message);
    offered.push_back(seen.header("Proxy-Authorization"));
    if (offered.back() != "Basic " + std::string("dXNlcjpzZWNyZXQ=")) {  // user:secret
      soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                   "Proxy-Authenticate", "Basic realm=\"proxy\"");
      respond(message, 407, "");
      return;
    }
    respond(message, 200, "via proxy");
  });
  struct Case {
    const char* name;
    std::optional<async::ProxyLogin> login;
    int status;
    std::size_t requests;  // that reached the proxy
  };
  const Case cases[] = {
      {"right login", async::ProxyLogin{"user", "secret"}, 200, 2},
      {"wrong login, offered once", async::ProxyLogin{"user", "guess"}, 407, 2},
      {"no login", std::nullopt, 407, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offered.clear();
    async::HttpRequest request = get("http://service.invalid/path");
    request.client.proxy = proxy.url();
    request.client.proxyLogin = c.login;
    EXPECT_EQ(fetch(request).status, c.status);
    ASSERT_EQ(offered.size(), c.requests);
    EXPECT_FALSE(offered.front()) << "offered before the proxy asked";
  }
}

// A server's own request for a login is not answered with the proxy's.
TEST(Http, AProxyLoginIsNotGivenToTheServer) {
  LocalServer server;
  std::vector<std::optional<std::string>> offered;
  server.handle("/", [&](SoupServerMessage* message) {
    offered.push_back(see(message).header("Authorization"));
    soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                 "WWW-Authenticate", "Basic realm=\"server\"");
    respond(message, 401, "");
  });
  async::HttpRequest request = get(server.url("/"));
  request.client.proxy = "direct://";
  request.client.proxyLogin = async::ProxyLogin{"user", "secret"};
  EXPECT_EQ(fetch(request).status, 401);
  EXPECT_EQ(offered, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(Http, ARefusedConnectionIsATransportFailure) {
  // Bound but not listening: connecting to it is refused.
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
  ASSERT_TRUE(g_socket_bind(socket, any, FALSE, nullptr));
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  try {
    fetch(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ADD_FAILURE() << "the connection was not refused";
  } catch (const async::GioError& e) {
    EXPECT_TRUE(e.matches(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) << e.what();
  }
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(loopback);
  g_object_unref(socket);
}
