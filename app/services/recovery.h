#pragma once

// Staying connected. After an event that may have killed the tunnel (a resume from sleep, a
// change of the network, an outside program's exit) the tunnel is proved again; when it is
// dead, it is brought back with the same request, waiting longer between attempts, until it
// works or a time limit has passed. Meanwhile the user sees the connecting look; the engine's
// statuses of the attempts are kept from the user until the recovery has ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/vpn_engine.h"

namespace zolvo {

enum class RecoveryTrigger { resume, network, programExit };

struct RecoveryLimits {
  // The waits before the attempts in turn; the last one repeats.
  std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(5), std::chrono::seconds(10),
                                                std::chrono::seconds(30)};
  // No attempt starts later than this after the tunnel was found dead.
  std::chrono::milliseconds giveUpAfter = std::chrono::minutes(2);
  // How long the network may settle after a change before the tunnel is checked or tried.
  std::chrono::milliseconds settle = std::chrono::seconds(1);
};

// The time a recovery counts and waits in: the steady clock and the loop's timers, unless a
// test hands the recovery a clock that it moves itself.
class RecoveryClock {
 public:
  // A call to come; destroying it first means the call never comes.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~RecoveryClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Calls `fire` once `delay` has passed.
  [[nodiscard]] virtual std::unique_ptr<Timer> start(std::chrono::milliseconds delay,
                                                     std::function<void()> fire) = 0;
};

struct RecoveryOutcome {
  RecoveryTrigger trigger = RecoveryTrigger::network;
  std::string cause;  // what showed the tunnel dead: the check's or the engine's text
  bool recovered = false;
  int attempts = 0;
  std::chrono::milliseconds took{0};
  std::optional<std::string> error;  // without `recovered`: the last attempt's failure text
};

class Recovery {
 public:
  struct Hooks {
    std::function<void(const VpnStatus&)> show;  // the status the user is to see
    std::function<void(RecoveryTrigger, const std::string& cause)> dropped;
    std::function<void(const RecoveryOutcome&)> ended;
    // A running recovery was ended by cancel(); it has no outcome.
    std::function<void()> cancelled;
  };

  Recovery(BaseVpnEngine& engine, Hooks hooks);
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;
  ~Recovery();

  // Sees every engine status before the user does; true when the user is not to see it.
  bool absorb(const VpnStatus& next);
  // An event after which the tunnel may be dead; ignored unless connected. During a recovery's
  // wait, `wakes` (the network is back, the system woke up) brings the next attempt forward.
  void suspect(RecoveryTrigger trigger, bool wakes = false);
  // The user's own disconnect, connect or sign-out: whatever runs ends at once, quietly.
  void cancel();
  // Between a dead tunnel and the end of its recovery.
  bool active() const;
  // From now on the recovery counts and waits in `clock`.
  void useClock(std::shared_ptr<RecoveryClock> clock);

  RecoveryLimits limits;

 private:
  struct Control;
  void _start(RecoveryTrigger trigger, std::string cause, bool stopFirst);
  void _finish(bool recovered, std::optional<std::string> error);
  static async::Task<void> _check(std::shared_ptr<Control> control, std::uint64_t generation,
                                  RecoveryTrigger trigger);
  static async::Task<void> _recover(std::shared_ptr<Control> control, std::uint64_t generation,
                                    bool stopFirst);
  static async::Task<void> _sleep(std::shared_ptr<Control> control,
                                  std::chrono::milliseconds delay);
  static async::Task<bool> _wokenWithin(std::shared_ptr<Control> control,
                                        std::chrono::milliseconds delay);

  BaseVpnEngine& _engine;
  Hooks _hooks;
  std::shared_ptr<Control> _control;
};

}  // namespace zolvo
