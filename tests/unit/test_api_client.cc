#include "services/api_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/gio.h"
#include "async/timeout.h"
#include "support/dev_service.h"
#include "support/local_server.h"
#include "support/run_task.h"

using namespace std::chrono_literals;
using namespace zolvo;
using test::runTask;

namespace {

const Json kProfile = Json::parse(R"({
  "user": {"username": "anna", "active": true, "expires_at": null,
           "traffic_used_bytes": 5, "traffic_limit_bytes": 0},
  "plan": {"name": "Премиум"},
  "servers": [{"id": 1, "name": "Амстердам", "country_code": "nl", "endpoints": [
    {"id": 10, "protocol": "vless_ws", "name": "WS", "address": "a.example", "port": 443,
     "path": "/ws", "extra": {"nested": [1, 2.5, "три"]}}]}],
  "chains": [],
  "routing": {"mode": "all"}
})");

const std::string kLogin = "anna";
const std::string kPassword = "пароль 1";

std::string base64(std::string_view bytes) {
  char* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string result(text);
  g_free(text);
  return result;
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The failure of `task` when it is an `Error`; a test failure when it succeeds or fails with
// something else.
template <class Error, class T>
std::optional<Error> failureOf(async::Task<T> task) {
  try {
    runTask(std::move(task));
    ADD_FAILURE() << "the operation succeeded";
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the operation failed otherwise: " << e.what();
  }
  return std::nullopt;
}

class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Json data = {
        {"accounts", {{{"login", kLogin}, {"password", kPassword}, {"profile", kProfile}}}},
        {"ru_cidrs", "10.0.0.0/8\n"}};
    service = new test::DevService(data);
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override { service->reset(); }

  ApiClient client(std::optional<std::string> token = std::nullopt, ApiLimits limits = {}) {
    return ApiClient(service->baseUrl(), std::move(token), limits);
  }
  std::string signIn() {
    ApiClient api = client();
    return runTask(api.login(kLogin, kPassword));
  }
  // The fault's answer replaces the endpoint's own for one request.
  void fault(const std::string& endpoint, Json settings) {
    settings["endpoint"] = endpoint;
    settings["times"] = 1;
    service->setFault(settings);
  }

  static test::DevService* service;
};

test::DevService* ApiClientTest::service = nullptr;

Json aReport() {
  return {{"level", "info"},        {"platform", "linux"},
          {"app_version", "1.0.0"}, {"message", "Подключено: Амстердам · WS"},
          {"details_gz", ""},       {"happened_at", "2026-01-02T03:04:05.678Z"}};
}

template <class T>
async::Task<void> discard(async::Task<T> task) {
  co_await std::move(task);
}

// The profile answer read as the client reads it: its text, then the record from the text.
async::Task<void> readProfile(async::Task<std::string> text) {
  Profile::fromText(co_await std::move(text), "ответ сервера");
}

// One operation of the client.
struct Operation {
  const char* name;
  const char* endpoint;  // the service's name for it in faults
  std::function<async::Task<void>(ApiClient&)> run;
  std::string success;  // a body it accepts
};

// In the order in which they can run with one token: the password change ends its validity.
const Operation kOperations[] = {
    {"login", "login", [](ApiClient& api) { return discard(api.login(kLogin, kPassword)); },
     R"({"token":"t"})"},
    {"profile", "profile", [](ApiClient& api) { return readProfile(api.profileText()); },
     kProfile.dump()},
    {"ruCidrs", "ru_cidrs", [](ApiClient& api) { return discard(api.ruCidrs()); }, "1.0.0.0/8"},
    {"sendLog", "logs", [](ApiClient& api) { return api.sendLog(aReport()); }, "{}"},
    {"changePassword", "password",
     [](ApiClient& api) { return discard(api.changePassword(kPassword, kPassword)); },
     R"({"token":"t"})"},
};

}  // namespace

TEST(ApiClientUri, JoinsTheBaseAndThePathWithOneSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/client/profile"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/client/profile"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080/api/client/profile"},
      {"https://vpn.example/prefix", "https://vpn.example/prefix/api/client/profile"},
      {"https://vpn.example/prefix//", "https://vpn.example/prefix/api/client/profile"},
  };
  for (const auto& [base, uri] : cases) {
    EXPECT_EQ(ApiClient(base, std::nullopt)._uri("/api/client/profile"), uri) << base;
  }
  for (const char* unusable : {"", "not an address", "http://[::1"}) {
    EXPECT_THROW(ApiClient(unusable, std::nullopt)._uri("/api/client/profile"), async::GioError)
        << unusable;
  }
}

TEST(ApiClientHeaders, AJsonContentTypeAndTheTokenWhenThereIsOne) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ApiClient("https://a", std::nullopt)._headers(),
            (Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(ApiClient("https://a", "t0k")._headers(),
            (Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}}));
}

TEST_F(ApiClientTest, LoginStoresAndReturnsTheToken) {
  ApiClient api = client();
  std::string token = runTask(api.login(kLogin, kPassword));
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(api.token, token);
  ApiClient signedIn = client(token);
  EXPECT_EQ(Json::parse(runTask(signedIn.profileText())), kProfile);
}

TEST_F(ApiClientTest, EveryOperationSendsItsRequest) {
  std::string token = signIn();
  service->clearRequests();
  for (const auto& operation : kOperations) {
    ApiClient api = client(token);
    runTask(operation.run(api));
  }
  const std::string bearer = "Bearer " + token;
  struct Expected {
    const char* method;
    const char* path;
    const char* contentType;
    bool authorized;
    std::string body;
  };
  const Expected expected[] = {
      {"POST", "/api/auth/login", "application/json; charset=utf-8", false,
       R"({"username":"anna","password":"пароль 1"})"},
      {"GET", "/api/client/profile", "application/json", true, ""},
      {"GET", "/api/client/geo/ru-cidrs", "application/json", true, ""},
      {"POST", "/api/client/logs", "application/json; charset=utf-8", true, aReport().dump()},
      {"POST", "/api/auth/password", "application/json; charset=utf-8", true,
       R"({"current_password":"пароль 1","new_password":"пароль 1"})"},
  };
  Json requests = service->requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& request = requests[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(request["method"], want.method);
    EXPECT_EQ(request["path"], want.path);
    EXPECT_EQ(request["headers"]["Content-Type"], want.contentType);
    EXPECT_EQ(request["headers"].contains("Authorization"), want.authorized);
    if (want.authorized) {
      EXPECT_EQ(request["headers"]["Authorization"], bearer);
    }
    EXPECT_EQ(request["body"], want.body);
  }
}

TEST_F(ApiClientTest, LoginNeverSendsTheCurrentToken) {
  ApiClient api = client("old-token");
  runTask(api.login(kLogin, kPassword));
  Json requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]["headers"].contains("Authorization"));
  EXPECT_NE(api.token, "old-token");
}

TEST_F(ApiClientTest, ProfileTextIsTheObjectAsSent) {
  ApiClient api = client(signIn());
  const std::string text = runTask(api.profileText());
  EXPECT_EQ(Json::parse(text).dump(), kProfile.dump());  // key order too
  EXPECT_EQ(Profile::fromText(text, "ответ сервера").servers.at(0).name, "Амстердам");
}

TEST_F(ApiClientTest, ChangePasswordSwapsTheToken) {
  std::string first = signIn();
  ApiClient api = client(first);
  std::string second = runTask(api.changePassword(kPassword, "новый пароль"));
  EXPECT_NE(second, first);
  EXPECT_EQ(api.token, second);
  EXPECT_EQ(Json::parse(runTask(api.profileText())), kProfile);

  ApiClient stale = client(first);
  EXPECT_EQ(failureOf<ApiException>(stale.profileText())->statusCode(), 401);
  ApiClient fresh = client();
  EXPECT_FALSE(runTask(fresh.login(kLogin, "новый пароль")).empty());
}

TEST_F(ApiClientTest, SendLogUploadsTheReport) {
  ApiClient api = client(signIn());
  runTask(api.sendLog(aReport()));
  Json reports = service->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["login"], kLogin);
  EXPECT_EQ(reports[0]["report"], aReport());
}

TEST_F(ApiClientTest, SendLogIgnoresTheBodyOfASuccess) {
  ApiClient api = client(signIn());
  fault("logs", {{"status", 202}, {"body", "<html>принято</html>"}, {"content_type", "text/html"}});
  runTask(api.sendLog(aReport()));
}

TEST_F(ApiClientTest, NetworksListKeepsTrimmedLinesWithASlash) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> networks;
  };
  const Case cases[] = {
      {"four lines",
       "10.0.0.0/8\n\n# comment\n  192.168.0.0/16 \t",
       {"10.0.0.0/8", "192.168.0.0/16"}},
      {"all line ends",
       "1.0.0.0/8\r\n2.0.0.0/8\r3.0.0.0/8\n4.0.0.0/8",
       {"1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8", "4.0.0.0/8"}},
      {"bare addresses dropped", "1.2.3.4\n5.6.7.0/24\n::1\n", {"5.6.7.0/24"}},
      {"other white space",
       "\xEF\xBB\xBF"
       "2001:db8::/32\xC2\xA0\n\v\f8.8.0.0/16\r\n",
       {"2001:db8::/32", "8.8.0.0/16"}},
      {"not validated further",
       "# see https://example\nnot/a/network",
       {"# see https://example", "not/a/network"}},
      {"empty lines only", "\r\n\r\n\n\r", {}},
      {"empty", "", {}},
  };
  std::string token = signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->setData({{"ru_cidrs", c.body}});
    ApiClient api = client(token);
    EXPECT_EQ(runTask(api.ruCidrs()), c.networks);
  }
}

TEST_F(ApiClientTest, TextBodiesFollowTheirCharset) {
  struct Case {
    const char* contentType;
    std::string body;
    std::optional<std::string> token;  // none: decoding fails
  };
  const Case cases[] = {
      {"application/json", R"({"token":"тест"})", "тест"},
      {"application/json; charset=UTF-8", R"({"token":"тест"})", "тест"},
      {"application/json; charset=x-unknown", R"({"token":"тест"})", "тест"},
      {"application/json; charset=iso-8859-1", "{\"token\":\"\xE9\"}", "é"},
      {"text/plain", "{\"token\":\"\xC3\xA9\"}", "Ã©"},
      {"text/plain; charset=x-unknown", "{\"token\":\"\xE9\"}", "é"},
      {"text/plain; charset=windows-1251", "{\"token\":\"\xF2\xE5\xF1\xF2\"}", "тест"},
      {"text/plain; charset=koi8-r", "{\"token\":\"\xD4\xC5\xD3\xD4\"}", "тест"},
      {"application/json", "{\"token\":\"\xFF\"}", std::nullopt},
      {"text/plain; charset=utf-8", "{\"token\":\"\xC3\"}", std::nullopt},
      {"text/plain; charset=us-ascii", "{\"token\":\"\xE9\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType + (" " + c.body));
    fault("login", {{"body_base64", base64(c.body)}, {"content_type", c.contentType}});
    ApiClient api = client();
    if (c.token) {
      EXPECT_EQ(runTask(api.login(kLogin, kPassword)), *c.token);
    } else {
      failureOf<FormatError>(api.login(kLogin, kPassword));
    }
  }
}

TEST_F(ApiClientTest, ProfileBodiesAreUtf8WhateverTheHeaderSays) {
  ApiClient api = client(signIn());
  fault("profile", {{"body", kProfile.dump()}, {"content_type", "text/plain; charset=iso-8859-1"}});
  EXPECT_EQ(Json::parse(runTask(api.profileText())), kProfile);

  fault("profile", {{"body_base64", base64("{\"user\":\"\xE9\"}")},
                    {"content_type", "application/json; charset=iso-8859-1"}});
  failureOf<FormatError>(api.profileText());
}

TEST_F(ApiClientTest, ErrorStatusesBecomeApiExceptions) {
  struct Case {
    int status;
    std::string body;
    const char* contentType;
    std::string message;
  };
  const Case cases[] = {
      {401, R"({"detail":"Неверный логин или пароль"})", "application/json",
       "Неверный логин или пароль"},
      {422, R"({"detail":[{"loc":["body","username"],"msg":"field required"}]})",
       "application/json", R"([{"loc":["body","username"],"msg":"field required"}])"},
      {400, R"({"detail":5})", "application/json", "5"},
      {418, R"({"detail":"Чайник"})", "text/plain; charset=iso-8859-1", "Чайник"},
      {500, R"({"detail":null})", "application/json", "Ошибка сервера (500)"},
      {403, "{}", "application/json", "Ошибка сервера (403)"},
      {404, R"(["detail"])", "application/json", "Ошибка сервера (404)"},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html",
       "Ошибка сервера (502)"},
      {400, "{\"detail\":\"\xFF\"}", "application/json", "Ошибка сервера (400)"},
      {503, "", "text/plain", "Ошибка сервера (503)"},
      {500, "{\"detail\":" + nested(100000) + "}", "application/json", "Ошибка сервера (500)"},
  };
  ApiClient api = client(signIn());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    fault("profile",
          {{"status", c.status}, {"body_base64", base64(c.body)}, {"content_type", c.contentType}});
    auto error = failureOf<ApiException>(api.profileText());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(error->what(), c.message);
    EXPECT_EQ(error->statusCode(), c.status);
  }
}

TEST_F(ApiClientTest, TheServicesOwnRefusals) {
  struct Case {
    const char* name;
    std::function<async::Task<void>(ApiClient&)> run;
    bool signedIn;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"wrong password", [](ApiClient& api) { return discard(api.login(kLogin, "не тот")); }, false,
       401, "Неверный логин или пароль"},
      {"unknown login", [](ApiClient& api) { return discard(api.login("Anna", kPassword)); }, false,
       401, "Неверный логин или пароль"},
      {"profile without a token", [](ApiClient& api) { return discard(api.profileText()); }, false,
       401, "Сессия недействительна. Войдите заново."},
      {"wrong current password",
       [](ApiClient& api) { return discard(api.changePassword("не тот", "длинный пароль")); }, true,
       400, "Неверный текущий пароль"},
      {"short new password",
       [](ApiClient& api) { return discard(api.changePassword(kPassword, "корот")); }, true, 400,
       "Новый пароль должен быть не короче 6 символов"},
      {"malformed report",
       [](ApiClient& api) {
         return api.sendLog({{"level", "info"}});
       },
       true, 400, "Некорректный отчёт"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> token = c.signedIn ? std::optional(signIn()) : std::nullopt;
    ApiClient api = client(token);
    auto error = failureOf<ApiException>(c.run(api));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), c.status);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(api.token, token);  // a failure keeps the token it had
  }
}

TEST_F(ApiClientTest, ABaseAddressKeepsItsOwnPath) {
  ApiClient api(service->baseUrl() + "/prefix/", std::nullopt);
  auto error = failureOf<ApiException>(api.login(kLogin, kPassword));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->statusCode(), 404);
  EXPECT_EQ(error->message(), "Не найдено");
}

TEST_F(ApiClientTest, MalformedSuccessBodiesAreParseErrors) {
  struct Case {
    const char* name;
    const char* endpoint;
    Json fault;
  };
  const Case cases[] = {
      {"login html", "login", {{"body", "<html>ok</html>"}, {"content_type", "text/html"}}},
      {"login token a number", "login", {{"body", R"({"token":5})"}}},
      {"login without token", "login", {{"body", R"({"access":"x"})"}}},
      {"login array", "login", {{"body", R"(["token"])"}}},
      {"login token with a line break", "login", {{"body", R"({"token":"t\r\nX-Other: 1"})"}}},
      {"login token with a NUL", "login", {{"body", R"({"token":"t\u0000"})"}}},
      {"login token with a tab", "login", {{"body", R"({"token":"t\tu"})"}}},
      {"profile number beyond a double", "profile", {{"body", R"({"user":{"x":1e400}})"}}},
      {"password empty", "password", {{"status", 201}, {"body", ""}}},
      {"profile not json", "profile", {{"body", "not json"}}},
      {"profile array", "profile", {{"body", "[1,2]"}}},
      {"profile truncated", "profile", {{"body", kProfile.dump().substr(0, 40)}}},
      {"profile 3xx",
       "profile",
       {{"status", 300}, {"body", "<html>choose</html>"}, {"content_type", "text/html"}}},
      {"profile nested too deep", "profile", {{"body", nested(200000)}}},
      {"profile with a deep member", "profile", {{"body", "{\"a\":" + nested(70) + "}"}}},
  };
  std::string token = signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault(c.endpoint, c.fault);
    ApiClient api = client(token);
    for (const auto& operation : kOperations) {
      if (std::string(operation.endpoint) == c.endpoint) failureOf<FormatError>(operation.run(api));
    }
  }
}

TEST_F(ApiClientTest, EveryOperationEndsAtItsTimeLimit) {
  const ApiLimits quick{300ms, 300ms, 300ms, 300ms, 300ms};
  const char* waits[] = {"delay_ms", "stall_after_headers_ms"};
  std::string token = signIn();
  for (const auto& operation : kOperations) {
    fault(operation.endpoint, {{"body", operation.success}});
    ApiClient onTime = client(token, quick);
    runTask(operation.run(onTime));
    for (const char* wait : waits) {
      SCOPED_TRACE(std::string(operation.name) + " " + wait);
      // A late answer that would have succeeded is still a time-out. It stands in for the
      // service's own, so the late request changes nothing there.
      fault(operation.endpoint, {{wait, 3000}, {"body", operation.success}});
      ApiClient api = client(token, quick);
      failureOf<async::TimeoutError>(operation.run(api));
    }
  }
  EXPECT_EQ(ApiLimits().login, 15s);
  EXPECT_EQ(ApiLimits().changePassword, 15s);
  EXPECT_EQ(ApiLimits().profile, 15s);
  EXPECT_EQ(ApiLimits().ruCidrs, 30s);
  EXPECT_EQ(ApiLimits().sendLog, 20s);
}

TEST_F(ApiClientTest, BodiesAbove16MiBAreRefused) {
  struct Case {
    const char* name;
    Json fault;
    bool refused;
  };
  const Case cases[] = {
      {"declared length", {{"huge_body_mb", 17}}, true},
      {"streamed without length", {{"huge_body_mb", 17}, {"chunked", true}}, true},
      {"an error status", {{"status", 502}, {"huge_body_mb", 17}}, true},
      {"exactly 16 MiB", {{"huge_body_mb", 16}, {"chunked", true}}, false},
  };
  ApiClient api = client(signIn());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("profile", c.fault);
    if (c.refused) {
      failureOf<async::HttpError>(api.profileText());
    } else {
      // Read whole: 16 MiB of "x" is not JSON.
      EXPECT_THROW(Profile::fromText(runTask(api.profileText()), "ответ сервера"), FormatError);
    }
  }
}

TEST_F(ApiClientTest, NeverFollowsARedirectFromHttpsToHttp) {
  test::LocalServer secure(test::LocalServer::Scheme::https);
  std::string target = service->baseUrl();
  secure.handle("/", [&](SoupServerMessage* message) {
    std::string location = target + g_uri_get_path(soup_server_message_get_uri(message));
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Location",
                                 location.c_str());
    test::respond(message, 302, "");
  });
  async::HttpClientSettings http;
  http.tlsDatabase = secure.trust();
  ApiClient api(secure.url(), signIn(), ApiLimits{}, http);
  service->clearRequests();
  failureOf<async::HttpError>(api.profileText());
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ApiClientTest, ATokenThatCannotBeSentIsRefusedAndTheOldOneKept) {
  const std::string token = signIn();
  ApiClient api = client(token);
  fault("password", {{"body", "{\"token\":\"a\\r\\nX-Injected: 1\"}"}});
  auto error = failureOf<FormatError>(api.changePassword(kPassword, "длинный пароль"));
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "в ответе сервера недопустимый \"token\": управляющие символы");
  EXPECT_EQ(api.token, token);
  EXPECT_NO_THROW(runTask(api.profileText()));  // later requests still go out
}

TEST_F(ApiClientTest, TransportFailuresPropagate) {
  std::string closed;
  {
    test::LocalServer gone;
    closed = gone.url();
  }
  ApiClient api(closed, std::nullopt);
  auto error = failureOf<async::GioError>(api.login(kLogin, kPassword));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->matches(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) << error->what();

  fault("profile", {{"drop", true}});
  ApiClient dropped = client(signIn());
  failureOf<async::GioError>(dropped.profileText());
}
