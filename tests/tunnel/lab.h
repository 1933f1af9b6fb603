#pragma once

// The test lab: a client and a server network namespace joined by a veth pair, with a web host
// as "the internet" behind the server, a real Xray server (VLESS over Reality, XHTTP and WS,
// and WireGuard), optionally a real OpenVPN server, and the cores directory the engine uses.
// Everything is removed again when the lab goes, whatever happened in between.

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "support/temp_dir.h"
#include "world.h"

namespace zolvo::tunnel {

struct LabOptions {
  bool xray = true;  // the Xray server, for the VLESS and WireGuard hops
  bool openvpn = false;
};

class Lab {
 public:
  explicit Lab(LabOptions options);
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  ~Lab();

  const World& world() const { return _world; }
  // Where the test process finds the lab again from inside the client namespace.
  const std::string& worldFile() const { return _worldFile; }
  // Processes still running in the client namespace.
  std::vector<int> clientPids() const;
  // TUN interfaces present in the client namespace.
  std::string clientTunInterfaces() const;
  // The client namespace's routing rules, which sing-box adds to while it runs.
  std::string clientRules() const;

 private:
  void _makeNamespaces();
  void _makeCores();
  void _makeAuthority();
  void _cleanUp();
  void _startXray();
  void _startOpenVpn();

  test::TempDir _dir;
  World _world;
  std::string _worldFile;
  bool _clientMade = false;
  bool _serverMade = false;
  std::vector<std::unique_ptr<Background>> _servers;
};

// Why the lab cannot be built on this machine, or empty when it can.
std::string labUnavailableReason(LabOptions options);

}  // namespace zolvo::tunnel
