#pragma once

#include <string>

#include "async/task.h"

namespace zolvo::async {

// Starts `task` without waiting for it. The frame lives until the task ends; a failure is
// logged with `what` and goes no further. The task runs synchronously up to its first wait.
void spawn(Task<void> task, std::string what);

// Logs a failure that nobody waits for (a spawned task, an operation left running).
void logUnobservedFailure(const std::string& what, std::exception_ptr error);

}  // namespace zolvo::async
