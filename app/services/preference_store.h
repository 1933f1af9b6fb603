#pragma once

// Per-user persistent texts and lists of texts under fixed keys. Reads are served from memory;
// a change is visible at once and written through to one JSON file (mode 0600) in the
// background, replaced atomically. The session token is the exception: it lives in the Secret
// Service when one answers, and in the file only when none does.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"

namespace zolvo {

class PreferenceStore {
 public:
  enum class Secrets { secretService, fileOnly };

  // Loads every stored value (and the token) before it returns. A damaged or unreadable file
  // is kept aside under a new name and the store starts empty.
  static async::Task<std::unique_ptr<PreferenceStore>> open(
      std::string dir, Secrets secrets = Secrets::secretService);

  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;
  ~PreferenceStore();

  std::optional<std::string> getString(std::string_view key) const;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const;

  void setString(std::string_view key, std::string value);
  void setStringList(std::string_view key, std::vector<std::string> value);
  void remove(std::string_view key);

  // Ends when every change made so far is on disk (and in the Secret Service); fails with the
  // write's failure.
  async::Task<void> persisted();

  // Whether the token is kept in the Secret Service rather than the file.
  bool tokenInSecretService() const;
  const std::string& filePath() const;

  struct State;

 private:
  explicit PreferenceStore(std::shared_ptr<State> state);
  std::shared_ptr<State> _state;
};

}  // namespace zolvo
