#pragma once

// An engine double for tests where only the status sequence matters. It honours the engine
// contract: statuses are published through emit(), connect emits `connecting` first and ends
// with the status it was told to reach, disconnect emits `disconnecting`, `disconnected`.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/errors.h"
#include "platform/vpn_engine.h"

namespace zolvo::test {

class FakeEngine : public BaseVpnEngine {
 public:
  async::Task<bool> prepare() override { co_return allowTunnel; }
  async::Task<void> connect(ConnectRequest request) override {
    if (request.killSwitch.on) blocked = request.killSwitch;
    setRequest(std::move(request));
    ++connects;
    emit(VpnState::connecting);
    if (onConnect) onConnect();
    if (outcome.state != VpnState::connecting) emit(outcome.state, outcome.message);
    co_return;
  }
  async::Task<void> disconnect() override {
    emit(VpnState::disconnecting);
    emit(VpnState::disconnected);
    co_return;
  }
  async::Task<void> checkConnection() override {
    ++checks;
    if (checkFailure) throw AppException(*checkFailure);
    co_return;
  }
  async::Task<void> changeBlock(KillSwitchSettings settings) override {
    if (blockFailure) throw AppException(*blockFailure);
    if (!settings.on) blocked.reset();
    if (settings.on && blocked) blocked = settings;
    co_return;
  }
  async::Task<void> liftBlock() override {
    if (blockFailure) throw AppException(*blockFailure);
    blocked.reset();
    ++lifts;
    co_return;
  }
  async::Task<bool> blockInPlace() override { co_return blocked.has_value(); }
  bool blockHeld() const override { return blocked.has_value(); }
  async::Task<Diagnosis> diagnose() override { co_return diagnosis; }
  async::Task<std::string> collectLogs() override { co_return logs; }
  async::Task<void> rememberLastRequest(std::vector<EndpointConfig>, RoutingSettings,
                                        std::vector<std::string>) override {
    ++remembered;
    co_return;
  }

  // Publishes a status as the real engine would from its supervision.
  void publish(VpnState state, std::optional<std::string> message = std::nullopt) {
    emit(state, std::move(message));
  }

  bool allowTunnel = true;
  // Called during every connect, between `connecting` and the outcome.
  std::function<void()> onConnect;
  VpnStatus outcome{VpnState::connected, std::nullopt};
  Diagnosis diagnosis{true, "ok", "details"};
  std::string logs;
  int remembered = 0;
  // Set: checkConnection() fails with this text.
  std::optional<std::string> checkFailure;
  int checks = 0;
  int connects = 0;
  // The block in place, as the kernel would hold it; set by a connect with the switch on.
  std::optional<KillSwitchSettings> blocked;
  // Set: the block's operations fail with this text.
  std::optional<std::string> blockFailure;
  int lifts = 0;
};

}  // namespace zolvo::test
