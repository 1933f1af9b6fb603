#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <glib.h>

#include "async/task.h"

namespace zolvo::test {

// Runs the default main loop until `task` ends; returns its result or rethrows its failure.
template <class T>
T runTask(async::Task<T> task);

// Runs the default main loop for `duration` (or until nothing is pending after it).
void runLoopFor(std::chrono::milliseconds duration);

// Runs loop iterations until `done()` holds or `limit` passes; returns done().
bool runLoopUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs what is ready on the loop, and what that makes ready, without waiting for more.
void drainLoop();

// runLoopUntil for a condition that changes outside this loop (a file, another program's
// window): nothing wakes the loop for it, so it looks again every 20 ms.
bool pollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

namespace detail {
void runUntilDone(async::Task<void> task);
}

template <class T>
T runTask(async::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::runUntilDone(std::move(task));
  } else {
    std::optional<T> result;
    auto capture = [](async::Task<T> inner, std::optional<T>* out) -> async::Task<void> {
      out->emplace(co_await std::move(inner));
    };
    detail::runUntilDone(capture(std::move(task), &result));
    return std::move(*result);
  }
}

}  // namespace zolvo::test
