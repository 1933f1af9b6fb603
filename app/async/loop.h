#pragma once

// Small pieces of the GLib main loop that the runtime builds on: a callback scheduled for a
// later loop turn that is cancelled when its owner goes away, and sleeping.

#include <chrono>
#include <coroutine>
#include <functional>

#include <glib.h>

namespace zolvo::async {

// One pending callback on the default main context. Destroying or cancelling it before it
// runs means it never runs.
class LoopCallback {
 public:
  LoopCallback() = default;
  LoopCallback(const LoopCallback&) = delete;
  LoopCallback& operator=(const LoopCallback&) = delete;
  ~LoopCallback() { cancel(); }

  // Runs `callback` after `delay` (zero: on the next loop turn), at default priority so that
  // it is not starved by I/O. Replaces any pending callback.
  void schedule(std::chrono::milliseconds delay, std::function<void()> callback);
  void cancel();
  bool pending() const { return _source != 0; }

 private:
  static gboolean fire(gpointer self);

  guint _source = 0;
  std::function<void()> _callback;
};

// co_await sleep(d): resumes after `d` on a later loop turn.
class SleepAwaiter {
 public:
  explicit SleepAwaiter(std::chrono::milliseconds delay) : _delay(delay) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    _timer.schedule(_delay, [waiting] { waiting.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  std::chrono::milliseconds _delay;
  LoopCallback _timer;
};

inline SleepAwaiter sleep(std::chrono::milliseconds delay) {
  return SleepAwaiter(delay);
}

}  // namespace zolvo::async
