#include "world.h"

namespace zolvo::tunnel {

namespace {

EndpointConfig _endpoint(int id, const char* protocol, const std::string& address, int port,
                         Json parameters) {
  Json raw = {{"id", id},
              {"protocol", protocol},
              {"name", std::string("lab-") + protocol},
              {"address", address},
              {"port", port}};
  for (auto& [key, value] : parameters.items()) raw[key] = value;
  return EndpointConfig(std::move(raw));
}

}  // namespace

// The fields by name, in one list for both directions; one a line, as clang-format would reflow
// the macro differently on each run.
// clang-format off
#define ZOLVO_WORLD_FIELDS(F) \
  F(clientNs) \
  F(serverNs) \
  F(clientAddress) \
  F(serverAddress) \
  F(hostAddress) \
  F(coresDir) \
  F(caFile) \
  F(realityUuid) \
  F(xhttpUuid) \
  F(wsUuid) \
  F(realityPublicKey) \
  F(realityShortId) \
  F(wgClientPrivateKey) \
  F(wgServerPublicKey) \
  F(ovpnClient) \
  F(openVpnPoolPrefix) \
  F(openVpnUdpPoolPrefix) \
  F(serverAccessLog)
// clang-format on

Json World::toJson() const {
  Json json = Json::object();
#define ZOLVO_WRITE(name) json[#name] = name;
  ZOLVO_WORLD_FIELDS(ZOLVO_WRITE)
#undef ZOLVO_WRITE
  return json;
}

World World::fromJson(const Json& json) {
  World world;
#define ZOLVO_READ(name) world.name = json.at(#name).get<std::string>();
  ZOLVO_WORLD_FIELDS(ZOLVO_READ)
#undef ZOLVO_READ
  return world;
}

EndpointConfig World::reality() const {
  return _endpoint(1, "vless_reality", serverAddress, kRealityPort,
                   {{"uuid", realityUuid},
                    {"flow", "xtls-rprx-vision"},
                    {"network", "tcp"},
                    {"sni", kRealityName},
                    {"public_key", realityPublicKey},
                    {"short_id", realityShortId}});
}

EndpointConfig World::xhttp() const {
  return _endpoint(2, "vless_xhttp", serverAddress, kXhttpPort,
                   {{"uuid", xhttpUuid},
                    {"network", "xhttp"},
                    {"security", "tls"},
                    {"sni", kTlsName},
                    {"alpn", "h2, http/1.1"},
                    {"path", "/xh"}});
}

EndpointConfig World::ws() const {
  return _endpoint(3, "vless_ws", serverAddress, kWsPort,
                   {{"uuid", wsUuid}, {"network", "ws"}, {"sni", kTlsName}, {"path", "/ws"}});
}

EndpointConfig World::wireguard() const {
  return _endpoint(4, "wireguard", serverAddress, kWireGuardPort,
                   {{"private_key", wgClientPrivateKey},
                    {"client_address", "10.66.66.2/32"},
                    {"server_public_key", wgServerPublicKey}});
}

EndpointConfig World::openvpn() const {
  return _endpoint(5, "openvpn", serverAddress, kOpenVpnPort, {{"ovpn", ovpnClient}});
}

EndpointConfig World::openvpnUdp() const {
  std::string text = ovpnClient;
  const std::string tcp =
      "proto tcp-client\nremote " + serverAddress + " " + std::to_string(kOpenVpnPort) + "\n";
  text.replace(text.find(tcp), tcp.size(),
               "proto udp\nremote " + serverAddress + " " + std::to_string(kOpenVpnUdpPort) + "\n");
  return _endpoint(6, "openvpn", serverAddress, kOpenVpnUdpPort, {{"ovpn", text}});
}

EndpointConfig World::unreachable() const {
  Json object = ws().object();
  object["port"] = kClosedPort;
  return EndpointConfig(object);
}

EndpointConfig withOvpnText(const EndpointConfig& endpoint, const std::string& text) {
  Json object = endpoint.object();
  object["ovpn"] = text;
  return EndpointConfig(object);
}

}  // namespace zolvo::tunnel
