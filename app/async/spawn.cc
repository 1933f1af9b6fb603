#include "async/spawn.h"

#include <glib.h>

#include "async/detached.h"

namespace zolvo::async {

namespace {

detail::Detached runDetached(Task<void> task, std::string what) {
  try {
    co_await std::move(task);
  } catch (...) {
    logUnobservedFailure(what, std::current_exception());
  }
}

}  // namespace

void logUnobservedFailure(const std::string& what, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    g_warning("%s failed: %s", what.c_str(), e.what());
  } catch (...) {
    g_warning("%s failed", what.c_str());
  }
}

void spawn(Task<void> task, std::string what) {
  runDetached(std::move(task), std::move(what)).handle.resume();
}

}  // namespace zolvo::async
