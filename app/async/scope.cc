#include "async/scope.h"

#include "async/detached.h"
#include "async/spawn.h"

namespace zolvo::async {

struct ScopeRunner {
  static detail::Detached run(Task<void> task, std::string what, Scope* scope, std::uint64_t id) {
    try {
      co_await std::move(task);
    } catch (...) {
      logUnobservedFailure(what, std::current_exception());
    }
    // Ended on its own: the scope no longer owns the frame, which frees itself now.
    scope->_running.erase(id);
  }
};

Scope::~Scope() {
  _alive.reset();
  // One at a time from the map itself: a destructor run by one frame may end another, which
  // then takes itself out before it frees itself.
  while (!_running.empty()) {
    auto frame = _running.begin()->second;
    _running.erase(_running.begin());
    frame.destroy();
  }
}

void Scope::spawn(Task<void> task, std::string what) {
  std::uint64_t id = _next++;
  auto frame = ScopeRunner::run(std::move(task), std::move(what), this, id).handle;
  _running.emplace(id, frame);
  frame.resume();
}

}  // namespace zolvo::async
