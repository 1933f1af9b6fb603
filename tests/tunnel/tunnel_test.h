#pragma once

// The fixture of the tunnel tests. In the test process, SetUp builds a lab; the test body then
// hands the engine's part to inClient(), which runs this same test again in a fresh process
// inside the client namespace (so that every thread and child of the engine lives there), and
// afterwards checks that nothing of the engine is left in that namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lab.h"
#include "platform/desktop_engine.h"
#include "support/temp_dir.h"

namespace zolvo::tunnel {

// The flag that hands a copy of a test program the lab's world file.
inline constexpr std::string_view kWorldFlag = "--zolvo-world=";

class TunnelTest : public testing::Test {
 protected:
  virtual LabOptions labOptions() const { return {}; }
  void SetUp() override;
  void TearDown() override;

  // Runs `body` in the client namespace.
  void inClient(const std::function<void()>& body);
  // Runs this test of `program` (another build of this test program, an older one say; empty:
  // this one) in the client namespace and checks what it left there, as inClient does.
  void runInClient(const std::string& program = "");
  // Whether this is the copy of the test program that runs inside the client namespace.
  bool insideClient() const { return !_lab; }
  const World& world() const { return _world; }
  // The lab, in the test process only (not inside the client namespace).
  const Lab& lab() const { return *_lab; }

  // An engine with the lab's cores (or `coresDir`) and probes.
  std::unique_ptr<DesktopVpnEngine> makeEngine(std::string coresDir = "");
  const test::TempDir& support() const { return *_support; }

 private:
  std::unique_ptr<Lab> _lab;
  std::unique_ptr<test::TempDir> _support;
  World _world;
};

class OpenVpnTunnelTest : public TunnelTest {
 protected:
  LabOptions labOptions() const override { return {.openvpn = true}; }
};

// OpenVPN's server alone, without Xray's.
class OpenVpnOnly : public TunnelTest {
 protected:
  LabOptions labOptions() const override { return {.xray = false, .openvpn = true}; }
};

// Every status the engine publishes, in order.
class StatusLog {
 public:
  explicit StatusLog(DesktopVpnEngine& engine);
  // Runs the loop until a status of `state` has arrived.
  bool waitFor(VpnState state, std::chrono::seconds limit = std::chrono::seconds(60));
  std::vector<VpnState> states() const;
  const std::vector<VpnStatus>& seen() const { return _seen; }

 private:
  std::vector<VpnStatus> _seen;
  async::BroadcastStream<VpnStatus>::Subscription _subscription;
};

ConnectRequest route(std::vector<EndpointConfig> hops, RoutingMode mode = RoutingMode::all);
// The body of a GET that leaves the way the system routes it, or none (and in `failure`, why).
std::optional<std::string> fetchDirect(const std::string& url, std::string* failure = nullptr);
// The engine's status message and its logs, for a failed expectation.
std::string explain(DesktopVpnEngine& engine);
// Whether the lab's Xray server logged a connection to `target` ("tcp:10.1.2.1:8445") that came
// in through the inbound tagged `inbound`, and from `source` when that is given.
bool serverAccepted(const World& world, const std::string& target, const std::string& inbound,
                    const std::string& source = "");
// Asserts that a GET through the system's route reaches the web host through the tunnel.
void expectThroughTheServer(const World& world);

// The stand-in service's account for sessions in the lab: its profile offers the lab's Reality
// endpoint and sends everything through it.
inline constexpr const char* kLabLogin = "lab";
inline constexpr const char* kLabPassword = "lab-password";
inline constexpr const char* kLabServerName = "Лаборатория";
Json labServiceData(const World& world);

// Connects and answers how long it took until `connected` (or the failure), for the report.
std::chrono::milliseconds timedConnect(DesktopVpnEngine& engine, ConnectRequest request);

}  // namespace zolvo::tunnel
