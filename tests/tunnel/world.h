#pragma once

// What the test lab built, as the engine's side needs to know it: the namespaces, addresses,
// keys and directories. The lab writes it to a file that the test process reads again once it
// runs inside the client namespace.

#include <string>

#include "models/profile.h"

namespace zolvo::tunnel {

struct World {
  std::string clientNs;
  std::string serverNs;
  std::string clientAddress;  // on the client's side of the link
  std::string serverAddress;  // the servers listen here
  std::string hostAddress;    // the web host behind the servers, as "the internet"
  std::string coresDir;       // the real programs and geo data without the test ranges
  std::string caFile;         // the authority behind the servers' and the web host's certificates
  std::string realityUuid, xhttpUuid, wsUuid;
  std::string realityPublicKey, realityShortId;
  std::string wgClientPrivateKey, wgServerPublicKey;
  std::string ovpnClient;            // the service's OpenVPN text for this lab, over TCP
  std::string openVpnPoolPrefix;     // "10.x.y." of the addresses OpenVPN hands out over TCP
  std::string openVpnUdpPoolPrefix;  // the same over UDP
  std::string serverAccessLog;       // Xray server's access log

  Json toJson() const;
  static World fromJson(const Json& json);

  std::string url(const std::string& path) const { return "https://" + hostAddress + path; }

  EndpointConfig reality() const;
  EndpointConfig xhttp() const;
  EndpointConfig ws() const;
  EndpointConfig wireguard() const;
  EndpointConfig openvpn() const;
  // The OpenVPN server over UDP, which pushes an exit notification.
  EndpointConfig openvpnUdp() const;
  // A VLESS endpoint where nothing answers.
  EndpointConfig unreachable() const;
};

// `endpoint` with the service's OpenVPN text `text`.
EndpointConfig withOvpnText(const EndpointConfig& endpoint, const std::string& text);

// The ports the lab's servers use on `serverAddress`.
inline constexpr int kRealityPort = 8443;
inline constexpr int kXhttpPort = 8444;
inline constexpr int kWsPort = 8445;
inline constexpr int kWireGuardPort = 51820;
inline constexpr int kOpenVpnPort = 1194;
inline constexpr int kOpenVpnUdpPort = 1195;
inline constexpr int kClosedPort = 8449;
// The web host's HTTPS port on `hostAddress`.
inline constexpr int kWebPort = 443;
inline constexpr const char* kTlsName = "tls.test";
inline constexpr const char* kRealityName = "reality.test";

}  // namespace zolvo::tunnel
