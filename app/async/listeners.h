#pragma once

// Listeners called synchronously, in the order added. A listener removed while a notification
// runs is not called again, in that round either (its owner may be gone); one added meanwhile
// waits for the next round. A listener may remove itself, add others, or notify again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zolvo::async {

class ListenerList {
 public:
  using Listener = std::function<void()>;
  using Id = std::uint64_t;

  ListenerList() = default;
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  Id add(Listener listener) {
    const Id id = _next++;
    _listeners.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return id;
  }

  void remove(Id id) { _listeners.erase(id); }

  void notify() {
    std::vector<Id> round;
    round.reserve(_listeners.size());
    for (const auto& entry : _listeners) round.push_back(entry.first);
    for (Id id : round) {
      auto found = _listeners.find(id);
      if (found == _listeners.end()) continue;
      // Held while it runs: removing itself must not destroy the running function.
      std::shared_ptr<Listener> listener = found->second;
      (*listener)();
    }
  }

 private:
  std::map<Id, std::shared_ptr<Listener>> _listeners;
  Id _next = 1;
};

}  // namespace zolvo::async
