#pragma once

// A broadcast stream: every listener subscribed when an event is added receives it, on a later
// loop turn, in the order of adding. An event added while nobody listens is dropped.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "async/loop.h"

namespace zolvo::async {

template <class T>
class BroadcastStream {
  struct State {
    std::map<std::uint64_t, std::function<void(const T&)>> listeners;
    std::uint64_t nextId = 1;
    std::deque<std::pair<T, std::vector<std::uint64_t>>> pending;
    LoopCallback delivery;
  };

 public:
  // Ends its listener's subscription when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : _state(std::move(other._state)), _id(std::exchange(other._id, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
      cancel();
      _state = std::move(other._state);
      _id = std::exchange(other._id, 0);
      return *this;
    }
    ~Subscription() { cancel(); }

    void cancel() {
      if (auto state = _state.lock()) state->listeners.erase(_id);
      _state.reset();
    }

   private:
    friend BroadcastStream;
    Subscription(std::weak_ptr<State> state, std::uint64_t id)
        : _state(std::move(state)), _id(id) {}
    std::weak_ptr<State> _state;
    std::uint64_t _id = 0;
  };

  BroadcastStream() : _state(std::make_shared<State>()) {}
  BroadcastStream(const BroadcastStream&) = delete;
  BroadcastStream& operator=(const BroadcastStream&) = delete;

  [[nodiscard]] Subscription listen(std::function<void(const T&)> listener) {
    auto id = _state->nextId++;
    _state->listeners.emplace(id, std::move(listener));
    return Subscription(_state, id);
  }

  void add(T event) {
    if (_state->listeners.empty()) return;
    std::vector<std::uint64_t> recipients;
    for (const auto& entry : _state->listeners) recipients.push_back(entry.first);
    _state->pending.emplace_back(std::move(event), std::move(recipients));
    scheduleDelivery();
  }

 private:
  void scheduleDelivery() {
    if (_state->delivery.pending()) return;
    _state->delivery.schedule(std::chrono::milliseconds(0),
                              [weak = std::weak_ptr<State>(_state)] { deliver(weak); });
  }

  // One event per loop turn, so that a listener that waits sees the next event later, as it
  // would with any stream; the queue keeps the order.
  static void deliver(const std::weak_ptr<State>& weak) {
    auto state = weak.lock();
    if (!state || state->pending.empty()) return;
    auto [event, recipients] = std::move(state->pending.front());
    state->pending.pop_front();
    if (!state->pending.empty()) {
      state->delivery.schedule(std::chrono::milliseconds(0), [weak] { deliver(weak); });
    }
    for (auto id : recipients) {
      auto listener = state->listeners.find(id);
      if (listener == state->listeners.end()) continue;
      auto call = listener->second;  // the listener may cancel itself while it runs
      call(event);
    }
  }

  std::shared_ptr<State> _state;
};

}  // namespace zolvo::async
