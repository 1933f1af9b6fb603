#pragma once

// A result that arrives later from a callback (a process exit, a line of output). Any number of
// coroutines can wait for it; each is resumed on a later loop turn, never inside complete().

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "async/loop.h"

namespace zolvo::async {

template <class T>
class Completer {
  struct Unit {};
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

  struct Waiter;
  struct State {
    std::optional<std::variant<Value, std::exception_ptr>> outcome;
    std::vector<Waiter*> waiters;
  };

  struct Waiter {
    std::shared_ptr<State> state;
    std::coroutine_handle<> handle;
    LoopCallback wake;

    Waiter(const Waiter&) = delete;
    Waiter(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Waiter() { std::erase(state->waiters, this); }

    bool await_ready() const noexcept { return state->outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> waiting) {
      handle = waiting;
      state->waiters.push_back(this);
    }
    T await_resume() const {
      const auto& outcome = *state->outcome;
      if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
      if constexpr (!std::is_void_v<T>) return std::get<0>(outcome);
    }
  };

 public:
  Completer() : _state(std::make_shared<State>()) {}

  bool isCompleted() const { return _state->outcome.has_value(); }

  // The first outcome wins; later calls are ignored.
  template <class... V>
  void complete(V&&... value) {
    settle(std::in_place_index<0>, Value{std::forward<V>(value)...});
  }
  void fail(std::exception_ptr error) { settle(std::in_place_index<1>, std::move(error)); }

  // co_await completer.wait(): the value, or the failure rethrown.
  Waiter wait() const { return Waiter(_state); }

 private:
  template <size_t I, class V>
  void settle(std::in_place_index_t<I> index, V&& value) {
    if (_state->outcome) return;
    _state->outcome.emplace(index, std::forward<V>(value));
    for (Waiter* waiter : _state->waiters) {
      waiter->wake.schedule(std::chrono::milliseconds(0),
                            [handle = waiter->handle] { handle.resume(); });
    }
  }

  std::shared_ptr<State> _state;
};

}  // namespace zolvo::async
