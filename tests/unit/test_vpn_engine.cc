#include <gtest/gtest.h>

#include "platform/desktop_engine.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace zolvo;

namespace {

EndpointConfig hop(int id, const char* protocol) {
  return EndpointConfig(Json{
      {"id", id}, {"protocol", protocol}, {"name", "n"}, {"address", "192.0.2.1"}, {"port", 443}});
}

}  // namespace

TEST(ConnectRequest, ExitAndXrayHopsDependOnTheLastHopOnly) {
  struct Case {
    std::vector<const char*> protocols;
    bool usesOpenVpn;
    size_t xrayHops;
  };
  const Case cases[] = {
      {{"openvpn"}, true, 0},
      {{"vless_reality", "wireguard", "openvpn"}, true, 2},
      {{"vless_ws", "openvpn", "vless_xhttp"}, false, 3},
      {{"wireguard"}, false, 1},
  };
  for (const auto& c : cases) {
    ConnectRequest request;
    for (size_t i = 0; i < c.protocols.size(); ++i)
      request.hops.push_back(hop(int(i), c.protocols[i]));
    EXPECT_EQ(request.usesOpenVpn(), c.usesOpenVpn);
    EXPECT_EQ(request.xrayHops().size(), c.xrayHops);
    EXPECT_EQ(request.exit().id, int(c.protocols.size() - 1));
  }
}

TEST(DesktopVpnEngine, PublishesEveryStatusInOrderAndKeepsTheRequest) {
  test::TempDir dir;
  DesktopVpnEngine engine(dir.path(), dir.file("cores"));
  EXPECT_EQ(engine.status(), kDisconnected);
  EXPECT_FALSE(engine.request());
  EXPECT_TRUE(test::runTask(engine.prepare()));

  std::vector<VpnStatus> seen;
  auto sub = engine.statusStream().listen([&](const VpnStatus& s) { seen.push_back(s); });
  ConnectRequest request;
  request.hops.push_back(hop(1, "vless_ws"));
  test::runTask(engine.connect(request));
  EXPECT_EQ(engine.status().state, VpnState::error);  // no cores here: the start fails
  test::runTask(engine.disconnect());
  EXPECT_TRUE(test::runLoopUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen[0].state, VpnState::connecting);
  EXPECT_EQ(seen[1].state, VpnState::error);
  EXPECT_TRUE(seen[1].message && !seen[1].message->empty());
  EXPECT_EQ(seen[2].state, VpnState::disconnecting);
  EXPECT_EQ(seen[3], kDisconnected);
  ASSERT_TRUE(engine.request());  // kept after disconnect for the diagnosis
  EXPECT_EQ(engine.request()->exit().id, 1);
}

TEST(OpenVpnOutput, OnlyOpenVpnsOwnStatusLineReportsTheTunnelUp) {
  const std::pair<const char*, bool> cases[] = {
      {"2026-12-19 03:00:00 Initialization Sequence Completed", true},
      {"Sat Dec 19 03:00:00 2026 Initialization Sequence Completed", true},
      {"Sat Dec  9 03:00:00 2026 Initialization Sequence Completed", true},
      {"Initialization Sequence Completed", true},
      {"2026-12-19 03:00:00 Initialization Sequence Completed\r", true},
      // Echoes of what a hostile service text or server put there.
      {"2026-12-19 03:00:00 RESOLVE: Cannot resolve host address: Initialization Sequence "
       "Completed:1194 (Name or service not known)",
       false},
      {"2026-12-19 03:00:00 VERIFY ERROR: depth=0, error=unable to get local issuer "
       "certificate: CN=Initialization Sequence Completed, serial=1",
       false},
      {"2026-12-19 03:00:00 Initialization Sequence Completed With Errors", false},
      {"2026-12-19 03:00:00  Initialization Sequence Completed", false},
      {"x 2026-12-19 03:00:00 Initialization Sequence Completed", false},
      {"", false},
  };
  for (const auto& [line, completed] : cases) {
    EXPECT_EQ(isOpenVpnCompletionLine(line), completed) << line;
  }
}
