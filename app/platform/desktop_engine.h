#pragma once

#include <string>

#include "platform/vpn_engine.h"

namespace zolvo {

// The engine of the desktop: drives Xray, sing-box and OpenVPN as child processes.
class DesktopVpnEngine : public BaseVpnEngine {
 public:
  DesktopVpnEngine(std::string supportDir, std::string coresDir);

  async::Task<bool> prepare() override;
  async::Task<void> connect(ConnectRequest request) override;
  async::Task<void> disconnect() override;
  async::Task<Diagnosis> diagnose() override;
  async::Task<std::string> collectLogs() override;
  async::Task<void> rememberLastRequest(std::vector<EndpointConfig> hops, RoutingSettings routing,
                                        std::vector<std::string> directCidrs) override;

  const std::string interfaceName = "zolvovpn-tun";

 private:
  std::string _supportDir;
  std::string _coresDir;
};

}  // namespace zolvo
