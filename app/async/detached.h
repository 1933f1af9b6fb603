#pragma once

// The coroutine type behind spawn() and the time limits: it starts when asked, owns its frame
// and frees it when the body ends. Its body catches everything itself.

#include <coroutine>
#include <exception>

namespace zolvo::async::detail {

struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  std::coroutine_handle<promise_type> handle;
};

}  // namespace zolvo::async::detail
