#include "services/recovery.h"

#include <algorithm>

#include "async/completer.h"
#include "async/loop.h"
#include "async/spawn.h"
#include "models/errors.h"

namespace zolvo {

namespace {

enum class Phase { idle, checking, recovering };

class SteadyClock final : public RecoveryClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::unique_ptr<Timer> start(std::chrono::milliseconds delay,
                               std::function<void()> fire) override {
    auto timer = std::make_unique<LoopTimer>();
    timer->callback.schedule(delay, std::move(fire));
    return timer;
  }

 private:
  struct LoopTimer final : Timer {
    async::LoopCallback callback;
  };
};

async::Completer<bool> ended() {
  async::Completer<bool> completer;
  completer.complete(false);
  return completer;
}

std::string failureText(const std::exception& error) {
  if (const auto* app = dynamic_cast<const AppException*>(&error)) return app->message();
  return error.what();
}

}  // namespace

// Shared with the running checks and attempts, which outlive neither a cancel nor the owner:
// they look at the generation and the owner after every wait.
struct Recovery::Control {
  Recovery* owner = nullptr;
  std::uint64_t generation = 0;
  Phase phase = Phase::idle;
  VpnState lastEngine = VpnState::disconnected;
  std::shared_ptr<RecoveryClock> clock = std::make_shared<SteadyClock>();
  // The back-off wait: ended with true by wake(), with false by its timer. An ended one when
  // no wait is under way; a wake then ends the next wait at once.
  async::Completer<bool> waiting = ended();
  bool wokenMeanwhile = false;
  std::chrono::steady_clock::time_point started;
  RecoveryOutcome outcome;
  // After giving up: the engine's last status, whose arrival the user has seen already.
  std::optional<VpnStatus> arriving;

  bool current(std::uint64_t g) const { return owner && generation == g; }
  void wake() {
    if (waiting.isCompleted()) {
      wokenMeanwhile = true;
    } else {
      waiting.complete(true);
    }
  }
};

Recovery::Recovery(BaseVpnEngine& engine, Hooks hooks)
    : _engine(engine), _hooks(std::move(hooks)), _control(std::make_shared<Control>()) {
  _control->owner = this;
}

Recovery::~Recovery() {
  _control->owner = nullptr;
  _control->wake();
}

bool Recovery::active() const {
  return _control->phase == Phase::recovering;
}

void Recovery::useClock(std::shared_ptr<RecoveryClock> clock) {
  _control->clock = std::move(clock);
}

bool Recovery::absorb(const VpnStatus& next) {
  Control& control = *_control;
  const VpnState previous = control.lastEngine;
  control.lastEngine = next.state;
  if (control.phase == Phase::recovering) {
    if (next.state == VpnState::connected) _finish(true, std::nullopt);
    return true;
  }
  if (control.arriving) {
    if (next == *control.arriving) control.arriving.reset();
    return true;
  }
  // Only supervision turns `connected` into `error`: a program has exited.
  if (next.state == VpnState::error && previous == VpnState::connected) {
    _start(RecoveryTrigger::programExit, next.message.value_or(""), false);
    return true;
  }
  return false;
}

void Recovery::suspect(RecoveryTrigger trigger, bool wakes) {
  Control& control = *_control;
  if (control.phase == Phase::recovering) {
    if (wakes) control.wake();
    return;
  }
  if (control.phase == Phase::checking || _engine.status().state != VpnState::connected) return;
  control.phase = Phase::checking;
  async::spawn(_check(_control, control.generation, trigger), "checking the tunnel");
}

void Recovery::cancel() {
  const bool recovering = active();
  _control->arriving.reset();
  ++_control->generation;
  _control->phase = Phase::idle;
  _control->wake();
  if (recovering) _hooks.cancelled();
}

void Recovery::_start(RecoveryTrigger trigger, std::string cause, bool stopFirst) {
  Control& control = *_control;
  const std::uint64_t generation = ++control.generation;
  control.phase = Phase::recovering;
  control.started = control.clock->now();
  control.outcome = RecoveryOutcome{};
  control.outcome.trigger = trigger;
  control.outcome.cause = std::move(cause);
  control.waiting = ended();
  control.wokenMeanwhile = false;
  _hooks.show(VpnStatus{VpnState::connecting, std::nullopt});
  _hooks.dropped(trigger, control.outcome.cause);
  async::spawn(_recover(_control, generation, stopFirst), "recovering the tunnel");
}

void Recovery::_finish(bool recovered, std::optional<std::string> error) {
  Control& control = *_control;
  ++control.generation;
  control.phase = Phase::idle;
  control.wake();
  control.outcome.recovered = recovered;
  control.outcome.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(control.clock->now() - control.started);
  if (!recovered) {
    control.outcome.error = error ? std::move(error) : control.outcome.cause;
    control.arriving = _engine.status();
  }
  const RecoveryOutcome outcome = control.outcome;
  if (recovered) {
    _hooks.show(VpnStatus{VpnState::connected, std::nullopt});
  } else {
    _hooks.show(VpnStatus{VpnState::error, outcome.error});
  }
  _hooks.ended(outcome);
}

async::Task<void> Recovery::_check(std::shared_ptr<Control> control, std::uint64_t generation,
                                   RecoveryTrigger trigger) {
  co_await _sleep(control, control->owner->limits.settle);
  if (!control->current(generation)) co_return;
  std::optional<std::string> failure;
  try {
    co_await control->owner->_engine.checkConnection();
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  if (!control->current(generation) || control->phase != Phase::checking) co_return;
  control->phase = Phase::idle;
  Recovery& self = *control->owner;
  // A program's exit during the check has started a recovery of its own already.
  if (failure && self._engine.status().state == VpnState::connected) {
    self._start(trigger, std::move(*failure), true);
  }
}

async::Task<void> Recovery::_recover(std::shared_ptr<Control> control, std::uint64_t generation,
                                     bool stopFirst) {
  // The programs of a tunnel that failed its check still run and hold their ports.
  if (stopFirst) {
    co_await control->owner->_engine.disconnect();
    if (!control->current(generation)) co_return;
  }
  std::optional<std::string> lastError;
  for (std::size_t round = 0;; ++round) {
    const RecoveryLimits& limits = control->owner->limits;
    if (limits.delays.empty()) break;
    const auto delay = limits.delays[std::min(round, limits.delays.size() - 1)];
    if (control->clock->now() - control->started + delay > limits.giveUpAfter) break;
    const bool woken = co_await _wokenWithin(control, delay);
    if (!control->current(generation)) co_return;
    // The network is back (also when that was during the last attempt): it settles, then the
    // attempt comes at once.
    if (woken) co_await _sleep(control, limits.settle);
    if (!control->current(generation)) co_return;
    BaseVpnEngine& engine = control->owner->_engine;
    const std::optional<ConnectRequest> request = engine.request();
    if (!request) break;
    ++control->outcome.attempts;
    co_await engine.connect(*request);
    if (!control->current(generation)) co_return;
    // Its `connected` reaches absorb() later and ends the recovery there.
    const VpnStatus reached = engine.status();
    if (reached.state == VpnState::connected) co_return;
    lastError = reached.message;
  }
  control->owner->_finish(false, std::move(lastError));
}

async::Task<void> Recovery::_sleep(std::shared_ptr<Control> control,
                                   std::chrono::milliseconds delay) {
  async::Completer<void> passed;
  const auto timer = control->clock->start(delay, [passed]() mutable { passed.complete(); });
  co_await passed.wait();
}

async::Task<bool> Recovery::_wokenWithin(std::shared_ptr<Control> control,
                                         std::chrono::milliseconds delay) {
  if (std::exchange(control->wokenMeanwhile, false)) co_return true;
  async::Completer<bool> waiting;
  control->waiting = waiting;
  const auto timer = control->clock->start(delay, [waiting]() mutable { waiting.complete(false); });
  co_return co_await waiting.wait();
}

}  // namespace zolvo
