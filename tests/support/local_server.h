#pragma once

// An HTTP or HTTPS server inside the test process on a free loopback port. It is served by the
// default main loop, so its handlers run while a test drives the loop (runTask). For HTTPS it
// makes a fresh self-signed certificate for 127.0.0.1 with openssl; trust() hands a client the
// database that trusts exactly that certificate.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "support/temp_dir.h"

namespace zolvo::test {

class LocalServer {
 public:
  enum class Scheme { http, https };
  using Handler = std::function<void(SoupServerMessage* message)>;

  explicit LocalServer(Scheme scheme = Scheme::http);
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer();

  // Serves requests under `path` (a prefix, as libsoup matches handlers).
  void handle(const std::string& path, Handler handler);

  // "http(s)://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::shared_ptr<GTlsDatabase> trust() const { return _trust; }

 private:
  TempDir _dir;
  SoupServer* _server = nullptr;
  std::shared_ptr<GTlsDatabase> _trust;
  std::string _base;
};

// Sets a complete response: status, Content-Type and body.
void respond(SoupServerMessage* message, int status, std::string_view body,
             const char* contentType = "text/plain");

}  // namespace zolvo::test
