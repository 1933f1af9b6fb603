#pragma once

// The session token's place at rest: the desktop's Secret Service, reached through libsecret.

#include <optional>
#include <string>

#include "async/task.h"

namespace zolvo {

class SecretKeeper {
 public:
  // The stored token, or none; fails when no Secret Service answers.
  static async::Task<std::optional<std::string>> lookup();
  static async::Task<void> store(std::string token);
  static async::Task<void> clear();
};

}  // namespace zolvo
