// The connect path in the tunnel lab: from connect() to "connected" over a VLESS Reality route
// to the lab's Xray server, with the engine starting the real Xray and sing-box in the client
// namespace. Needs root for the lab's namespaces; without it the measurement is skipped.
#include <algorithm>
#include <vector>

#include "support/run_task.h"
#include "table.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {

namespace {

constexpr int kRounds = 5;

class ConnectPath : public TunnelTest {};

TEST_F(ConnectPath, RealityRoute) {
  inClient([&] {
    std::vector<long long> took;
    for (int i = 0; i < kRounds; ++i) {
      auto engine = makeEngine();
      took.push_back(timedConnect(*engine, route({world().reality()})).count());
      ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
      test::runTask(engine->disconnect());
    }
    std::sort(took.begin(), took.end());
    bench::note("connect → connected, VLESS Reality in the tunnel lab (median of 5)",
                std::to_string(took[took.size() / 2]) + " ms",
                "fastest " + std::to_string(took.front()) + " ms, slowest " +
                    std::to_string(took.back()) + " ms");
  });
}

}  // namespace

}  // namespace zolvo::tunnel
