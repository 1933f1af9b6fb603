#include "support/run_task.h"

#include <functional>

#include "async/detached.h"
#include "async/loop.h"

namespace zolvo::test {

namespace {
async::detail::Detached drive(async::Task<void> task, bool* done, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

gboolean lookAgain(gpointer) {
  return G_SOURCE_CONTINUE;
}
}  // namespace

void detail::runUntilDone(async::Task<void> task) {
  bool done = false;
  std::exception_ptr error;
  drive(std::move(task), &done, &error).handle.resume();
  while (!done) g_main_context_iteration(nullptr, TRUE);
  if (error) std::rethrow_exception(error);
}

void runLoopFor(std::chrono::milliseconds duration) {
  bool elapsed = false;
  async::LoopCallback timer;
  timer.schedule(duration, [&] { elapsed = true; });
  while (!elapsed) g_main_context_iteration(nullptr, TRUE);
}

bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool elapsed = false;
  async::LoopCallback timer;
  timer.schedule(limit, [&] { elapsed = true; });
  while (!done() && !elapsed) g_main_context_iteration(nullptr, TRUE);
  return done();
}

void drainLoop() {
  for (int turns = 0; turns < 100000 && g_main_context_iteration(nullptr, FALSE); ++turns) {
  }
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const guint look = g_timeout_add(20, lookAgain, nullptr);
  const bool reached = runLoopUntil(done, limit);
  g_source_remove(look);
  return reached;
}

}  // namespace zolvo::test
