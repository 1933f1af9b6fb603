#pragma once

// Endpoints and routing settings for the configuration tests. The keys are well-formed, so the
// real cores accept the documents built from them.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/local_proxy.h"
#include "models/profile.h"

namespace zolvo::test {

// An endpoint of `protocol` whose protocol parameters are the members of the JSON object
// `params`.
inline EndpointConfig endpoint(std::string_view protocol, std::string_view params = "{}",
                               std::string address = "203.0.113.10", std::int64_t port = 443) {
  static std::int64_t nextId = 1;
  Json raw = {{"id", nextId++},
              {"protocol", protocol},
              {"name", "test"},
              {"address", std::move(address)},
              {"port", port}};
  Json extra = Json::parse(params);
  for (const auto& [key, value] : extra.items()) raw[key] = value;
  return EndpointConfig(std::move(raw));
}

// The login of Xray's local entries in the documents of these tests.
inline const ProxyCredentials kLogin{"5c1f0e2a9b7d4c3e8f6a1b2c3d4e5f60",
                                     "9d8c7b6a5f4e3d2c1b0a99887766554"};

inline RoutingSettings routing(std::string_view json) {
  return RoutingSettings::fromJson(Json::parse(json));
}

inline EndpointConfig realityHop(std::string address = "198.51.100.1") {
  return endpoint("vless_reality", R"({
    "uuid": "65a0c139-0a5d-499e-8918-9d6943933612", "flow": "xtls-rprx-vision",
    "sni": "a.example", "fingerprint": "firefox",
    "public_key": "j2XGhQ7hr28wvmHxROaKVdcK9KVpL0NuFJ6PV0f86bg",
    "short_id": "ab12", "spider_x": "/"})",
                  std::move(address), 443);
}

inline EndpointConfig xhttpHop() {
  return endpoint("vless_xhttp", R"({
    "uuid": "1deaa0ad-bc97-4e02-b3cf-8a9d1139ec4a", "sni": "x.example",
    "public_key": "-mtxrPU3HiHgpFaQAgAvXJhDuPS1wvv25MH4yjDpUbQ", "short_id": "cd34",
    "path": "/xh", "host": "x.example"})",
                  "198.51.100.3", 8443);
}

inline EndpointConfig wsHop() {
  return endpoint("vless_ws", R"({
    "uuid": "32c112d2-0188-4d8b-9c0d-8338ed94b261", "flow": "xtls-rprx-vision",
    "sni": "exit.example", "host": "cdn.example", "path": "/ws", "alpn": "h2"})",
                  "exit.example", 443);
}

inline EndpointConfig wireguardHop() {
  return endpoint("wireguard", R"({
    "private_key": "EIEzqfdKf093FJy5HE7B58gRVzNCtr2f4+8n5cnXfvM=",
    "client_address": "10.7.0.2/32, fd00:7::2/128",
    "server_public_key": "duksD9tCFZw4HZ3m7OSrwy4nf/5LovqSREzfalRltRA=",
    "preshared_key": "A1b4f7/HxGI/LOzJ2fW/6KalOXPbUmpHTern+RuZL0Q=", "mtu": 1380})",
                  "198.51.100.2", 51820);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A golden document, compacted, so that comparisons are byte for byte in key order.
inline std::string golden(const std::string& name) {
  return Json::parse(readFile(std::string(ZOLVO_GOLDEN_DIR) + "/" + name)).dump();
}

}  // namespace zolvo::test
