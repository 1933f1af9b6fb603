#pragma once

// A recovery clock that moves only when the test moves it. It records every wait asked of it,
// so a test reads the back-off schedule itself instead of counting what fits into real time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "services/recovery.h"
#include "support/run_task.h"

namespace zolvo::test {

class ManualClock final : public RecoveryClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return _now; }

  std::unique_ptr<Timer> start(std::chrono::milliseconds delay,
                               std::function<void()> fire) override {
    asked.push_back(delay);
    const std::uint64_t id = _pending->next++;
    _pending->timers.emplace(id, Pending{_now + delay, std::move(fire)});
    return std::make_unique<Handle>(_pending, id);
  }

  // A timer is running: something waits for the clock.
  bool waiting() const { return !_pending->timers.empty(); }

  // Moves to the deadline of the timer due first and fires it.
  void passNext() {
    if (!waiting()) throw std::logic_error("nothing waits for the clock");
    const auto first = _due();
    _now = std::max(_now, first->second.deadline);
    auto fire = std::move(first->second.fire);
    _pending->timers.erase(first);
    fire();
  }

  // Moves on by `duration`, as time spent in an operation; fires what falls due meanwhile.
  void pass(std::chrono::milliseconds duration) {
    const auto until = _now + duration;
    while (waiting() && _due()->second.deadline <= until) passNext();
    _now = until;
  }

  // Every wait asked for, in order.
  std::vector<std::chrono::milliseconds> asked;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> fire;
  };
  struct Timers {
    std::map<std::uint64_t, Pending> timers;
    std::uint64_t next = 0;
  };
  // Holds the clock's timers weakly: a recovery's frame may outlive the clock.
  class Handle final : public Timer {
   public:
    Handle(std::weak_ptr<Timers> timers, std::uint64_t id) : _timers(std::move(timers)), _id(id) {}
    ~Handle() override {
      if (auto timers = _timers.lock()) timers->timers.erase(_id);
    }

   private:
    std::weak_ptr<Timers> _timers;
    std::uint64_t _id;
  };

  // The timer due first; of those due at once, the one started first.
  std::map<std::uint64_t, Pending>::iterator _due() {
    auto first = _pending->timers.begin();
    for (auto it = first; it != _pending->timers.end(); ++it) {
      if (it->second.deadline < first->second.deadline) first = it;
    }
    return first;
  }

  std::chrono::steady_clock::time_point _now;
  std::shared_ptr<Timers> _pending = std::make_shared<Timers>();
};

// Runs the loop until `done` holds; whenever what was ready has run and something waits for
// `clock`, lets the next wait pass. False when, with nothing waiting for the clock, neither came
// within `limit`.
inline bool runPassingWaits(ManualClock& clock, const std::function<bool()>& done,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (;;) {
    drainLoop();
    if (done()) return true;
    if (clock.waiting()) {
      clock.passNext();
    } else if (!runLoopUntil([&] { return done() || clock.waiting(); }, limit)) {
      return false;
    }
  }
}

}  // namespace zolvo::test
