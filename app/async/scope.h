#pragma once

// Work that belongs to one object on the loop, a screen most of all: started without waiting,
// and dropped when the object goes. Dropping destroys the frames still running, so none of them
// resumes afterwards (their `this` would be gone) and every operation they wait for is
// cancelled with them. An operation that must reach its end whatever becomes of the screen
// (storing settings, a reconnect) is awaited through keepRunning().

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "async/task.h"

namespace zolvo::async {

class Scope {
 public:
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  // Drops the work still running. Never destroy a scope from inside one of its own tasks:
  // screens go only after their slide, from the root view's own callback.
  ~Scope();

  // Starts `task` as spawn() does; it lives until it ends or the scope goes. A failure is
  // logged with `what`.
  void spawn(Task<void> task, std::string what);

  // `callback` for an operation that may outlive the scope (a progress report): once the
  // scope is gone, calls do nothing.
  template <class F>
  auto guarded(F callback) const {
    return [alive = std::weak_ptr<const bool>(_alive),
            callback = std::move(callback)](auto&&... args) {
      if (!alive.expired()) callback(std::forward<decltype(args)>(args)...);
    };
  }

  // Tasks started here that have neither ended nor been dropped.
  std::size_t running() const { return _running.size(); }

 private:
  friend struct ScopeRunner;
  std::map<std::uint64_t, std::coroutine_handle<>> _running;
  std::uint64_t _next = 0;
  std::shared_ptr<const bool> _alive = std::make_shared<const bool>(true);
};

}  // namespace zolvo::async
