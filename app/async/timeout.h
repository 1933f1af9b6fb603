#pragma once

// Two ways to bound the time an operation may take, and one to outlive its waiter:
// - withTimeout abandons the operation when the limit passes (its frame is destroyed, which
//   cancels whatever it waits for) and fails with TimeoutError;
// - waitAtMost stops waiting when the limit passes but leaves the operation running to its
//   end; a late failure is logged;
// - keepRunning waits without a limit, and when the waiting frame is destroyed (its screen
//   went) leaves the operation running to its end; a late failure is logged.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "async/detached.h"
#include "async/loop.h"
#include "async/spawn.h"
#include "async/task.h"

namespace zolvo::async {

class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(std::chrono::milliseconds limit)
      : std::runtime_error("TimeoutException after " + std::to_string(limit.count()) + " ms"),
        _limit(limit) {}
  std::chrono::milliseconds limit() const { return _limit; }

 private:
  std::chrono::milliseconds _limit;
};

namespace detail {

struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Shared between the waiting coroutine and the runner that drives the operation.
template <class T>
struct Race {
  std::optional<std::variant<Stored<T>, std::exception_ptr>> outcome;
  std::coroutine_handle<> waiter;  // set while somebody waits
  std::coroutine_handle<> runner;  // the runner's frame while it runs
  LoopCallback timer;
  bool timedOut = false;
  bool waiterGone = false;  // nobody will read the outcome any more
  std::string what;

  void finish() {
    runner = {};
    timer.cancel();
    if (waiter) {
      std::exchange(waiter, {}).resume();
    } else if (waiterGone && outcome->index() == 1) {
      logUnobservedFailure(what, std::get<1>(*outcome));
    }
  }
};

template <class T>
Detached runRace(Task<T> operation, std::shared_ptr<Race<T>> race) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      race->outcome.emplace(std::in_place_index<0>, Unit{});
    } else {
      race->outcome.emplace(std::in_place_index<0>, co_await std::move(operation));
    }
  } catch (...) {
    race->outcome.emplace(std::in_place_index<1>, std::current_exception());
  }
  race->finish();
}

template <class T>
class RaceAwaiter {
 public:
  // No limit: wait until the operation ends.
  RaceAwaiter(Task<T> operation, std::optional<std::chrono::milliseconds> limit, bool abandon,
              std::string what)
      : _operation(std::move(operation)),
        _race(std::make_shared<Race<T>>()),
        _limit(limit),
        _abandon(abandon) {
    _race->what = std::move(what);
  }
  RaceAwaiter(const RaceAwaiter&) = delete;
  RaceAwaiter& operator=(const RaceAwaiter&) = delete;

  ~RaceAwaiter() {
    // The waiting frame went away first: the operation is abandoned or left to itself.
    if (!_race->waiter) return;
    _race->waiter = {};
    _race->waiterGone = true;
    _race->timer.cancel();
    if (_abandon && _race->runner) std::exchange(_race->runner, {}).destroy();
  }

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> waiting) {
    auto runner = runRace(std::move(_operation), _race).handle;
    _race->runner = runner;
    runner.resume();
    if (_race->outcome) return false;  // finished without waiting
    _race->waiter = waiting;
    if (!_limit) return true;
    _race->timer.schedule(*_limit, [race = _race.get(), abandon = _abandon] {
      race->timedOut = true;
      race->waiterGone = true;
      if (abandon) std::exchange(race->runner, {}).destroy();
      std::exchange(race->waiter, {}).resume();
    });
    return true;
  }

  // The outcome, or none when the limit passed first.
  std::optional<Stored<T>> await_resume() {
    if (_race->timedOut) return std::nullopt;
    auto& outcome = *_race->outcome;
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    return std::move(std::get<0>(outcome));
  }

 private:
  Task<T> _operation;
  std::shared_ptr<Race<T>> _race;
  std::optional<std::chrono::milliseconds> _limit;
  bool _abandon;
};

}  // namespace detail

// The operation's result; TimeoutError (and the operation destroyed) when `limit` passes first.
template <class T>
Task<T> withTimeout(Task<T> operation, std::chrono::milliseconds limit) {
  auto outcome =
      co_await detail::RaceAwaiter<T>(std::move(operation), limit, true, "abandoned operation");
  if (!outcome) throw TimeoutError(limit);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome);
}

// True when the operation ended within `limit` (its failure is rethrown); false when the limit
// passed first, in which case the operation goes on and `what` names it in a later failure log.
inline Task<bool> waitAtMost(Task<void> operation, std::chrono::milliseconds limit,
                             std::string what) {
  auto outcome =
      co_await detail::RaceAwaiter<void>(std::move(operation), limit, false, std::move(what));
  co_return outcome.has_value();
}

// The operation's result; when the waiting frame is destroyed first, the operation goes on to
// its end and `what` names it in a later failure log.
template <class T>
Task<T> keepRunning(Task<T> operation, std::string what) {
  auto outcome =
      co_await detail::RaceAwaiter<T>(std::move(operation), std::nullopt, false, std::move(what));
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome);
}

}  // namespace zolvo::async
