#pragma once

// The stand-in account service (tools/dev-service) as a child process, on a free loopback port.
// The control helpers call its /_test/ endpoints synchronously, through an HTTP client of their
// own, so they work whether or not a test is driving the loop. One instance can serve a whole
// suite: reset() between tests.

#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace zolvo::test {

class DevService {
 public:
  using Json = nlohmann::ordered_json;

  // Starts the service with `data` (the object of a data file), or with the demo data. The
  // data is written to a temporary folder, so paths in it ("update"."file") must be absolute.
  // Fails (std::runtime_error) when it does not come up.
  explicit DevService(std::optional<Json> data = std::nullopt);
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;
  // Ends the process with SIGTERM and waits for it.
  ~DevService();

  static std::string demoDataPath();

  // "http://127.0.0.1:PORT", without a trailing "/".
  const std::string& baseUrl() const { return _baseUrl; }
  int port() const { return _port; }

  // A fault object ({"endpoint": "profile", "status": 502, ...}); replaces that endpoint's.
  void setFault(const Json& fault) const;
  void clearFaults() const;
  // Replaces the parts of the data present in `data`.
  void setData(const Json& data) const;
  // Received reports, oldest first: {"login", "report", "details"}.
  Json reports() const;
  void clearReports() const;
  // Recorded API requests, oldest first: {"method", "path", "query", "headers", "body"}.
  Json requests() const;
  void clearRequests() const;
  // No faults, reports or recorded requests, and the data it was started with.
  void reset() const;

  // One control request; std::runtime_error unless the answer is 2xx. The answer's JSON.
  Json control(const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt) const;

 private:
  TempDir _dir;
  Json _data;
  GSubprocess* _process = nullptr;
  std::string _baseUrl;
  int _port = 0;
};

}  // namespace zolvo::test
