#include "services/preference_store.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "async/completer.h"
#include "async/file.h"
#include "async/gio.h"
#include "async/spawn.h"
#include "async/timeout.h"
#include "platform/paths.h"
#include "services/secret_keeper.h"

namespace zolvo {

namespace {

constexpr std::string_view kTokenKey = "token";
// In the file, beside the other values: the token is the one the Secret Service holds. Without
// it a token the Secret Service still has is older than the file (a logout whose removal did
// not reach it, a newer token kept in the file) and is not used.
constexpr const char* kKeyringMark = "_token_in_secret_service";
// A Secret Service that does not answer in this time is taken as absent.
constexpr std::chrono::seconds kSecretServiceLimit(3);

using Value = std::variant<std::string, std::vector<std::string>>;
using Json = nlohmann::ordered_json;

}  // namespace

struct PreferenceStore::State {
  std::string path;
  bool secretService = false;   // one answered when the store opened
  bool keyringRefused = false;  // it refused the token in this run: the file keeps it
  bool keyringBusy = false;     // a call to it is under way (a dialog may hold it for long)
  bool keyringLate = false;     // that call outlived its limit: the file kept the token meanwhile
  bool markInFile = false;      // as the file was read
  bool tokenTouched = false;    // the token was set or removed in this run
  std::map<std::string, Value, std::less<>> values;
  std::uint64_t version = 0;  // counts changes
  std::uint64_t written = 0;  // the last version on disk
  bool writing = false;
  std::optional<std::string> tokenInService;  // what the Secret Service holds
  std::vector<std::pair<std::uint64_t, async::Completer<void>>> waiters;

  std::optional<std::string> token() const {
    auto it = values.find(kTokenKey);
    if (it == values.end()) return std::nullopt;
    return std::get<std::string>(it->second);
  }

  bool keyringHoldsToken() const {
    auto current = token();
    return secretService && current && current == tokenInService;
  }

  std::string serialize() const {
    const bool inKeyring = keyringHoldsToken();
    Json document = Json::object();
    for (const auto& [key, value] : values) {
      if (key == kTokenKey && inKeyring) continue;
      std::visit([&, &key = key](const auto& v) { document[key] = v; }, value);
    }
    // Without a Secret Service in this run, what the file said holds until the token changes.
    if (secretService ? inKeyring : markInFile && !tokenTouched) document[kKeyringMark] = true;
    return document.dump();
  }

  void settleWaiters(std::exception_ptr failure) {
    std::erase_if(waiters, [&](auto& waiter) {
      if (failure) {
        waiter.second.fail(failure);
      } else if (waiter.first <= written) {
        waiter.second.complete();
      } else {
        return false;
      }
      return true;
    });
  }
};

namespace {

void changed(const std::shared_ptr<PreferenceStore::State>& state);

// Hands the token to the Secret Service, or clears it there. A refusal (a dismissed unlock
// prompt, say) keeps the token in the file for the rest of the run: the user stays signed in.
// One call at a time; one that ends after its writer stopped waiting has the file written
// again, without the token once the Secret Service holds it, and the newest token handed on.
async::Task<void> syncSecretService(std::shared_ptr<PreferenceStore::State> state) {
  auto token = state->token();
  if (!state->secretService || state->keyringRefused || state->keyringBusy ||
      token == state->tokenInService) {
    co_return;
  }
  state->keyringBusy = true;
  struct Done {
    std::shared_ptr<PreferenceStore::State> state;
    ~Done() {
      state->keyringBusy = false;
      if (std::exchange(state->keyringLate, false)) changed(state);
    }
  } done{state};
  try {
    if (token) {
      co_await SecretKeeper::store(*token);
    } else {
      co_await SecretKeeper::clear();
    }
    state->tokenInService = token;
  } catch (const std::exception& e) {
    if (token) {
      state->keyringRefused = true;
      g_message("the Secret Service refused the session token (%s): it is kept in %s", e.what(),
                state->path.c_str());
    } else {
      g_message("the Secret Service kept the old session token (%s); it is not used again",
                e.what());
    }
  }
}

// Writes the newest state until the disk has caught up with every change; one writer at a time.
async::Task<void> flush(std::shared_ptr<PreferenceStore::State> state) {
  state->writing = true;
  std::exception_ptr failure;
  while (state->written < state->version && !failure) {
    auto target = state->version;
    try {
      // The Secret Service first: the file then says where the newest token is. A keyring
      // that asks its user (a new keyring's password) may take any time: past the limit the
      // file keeps the token until it answers.
      const bool answered = co_await async::waitAtMost(syncSecretService(state),
                                                       kSecretServiceLimit, "the Secret Service");
      if (!answered) state->keyringLate = true;
      co_await async::replaceFile(state->path, state->serialize());
      state->written = target;
    } catch (...) {
      failure = std::current_exception();
      async::logUnobservedFailure("writing " + state->path, failure);
    }
    state->settleWaiters(failure);
  }
  state->writing = false;
}

void startFlush(const std::shared_ptr<PreferenceStore::State>& state) {
  if (!state->writing) async::spawn(flush(state), "writing preferences");
}

void changed(const std::shared_ptr<PreferenceStore::State>& state) {
  ++state->version;
  startFlush(state);
}

// Reads the file's values; a key whose value is neither a text nor a list of texts is skipped.
void load(PreferenceStore::State& state, const std::string& text) {
  auto document = Json::parse(text);
  if (!document.is_object()) throw std::runtime_error("not a JSON object");
  for (const auto& [key, value] : document.items()) {
    if (key == kKeyringMark) {
      state.markInFile = value.is_boolean() && value.get<bool>();
    } else if (value.is_string()) {
      state.values[key] = value.get<std::string>();
    } else if (value.is_array() &&
               std::all_of(value.begin(), value.end(), [](auto& v) { return v.is_string(); })) {
      state.values[key] = value.get<std::vector<std::string>>();
    } else {
      // The file's own bytes stay out of the log: a damaged one may hold the token anywhere.
      g_warning("preferences: ignoring a key of unexpected type");
    }
  }
}

// Why the file cannot be read, without quoting it as the JSON reader's message does.
std::string unreadable(const std::exception& failure) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&failure)) {
    return "not valid JSON at byte " + std::to_string(parse->byte);
  }
  return failure.what();
}

// The damaged file stays for the user to look at; it may hold the token, so it is made the
// owner's alone (a link put in its place is left as it is).
void keepAside(const std::string& path, const std::string& why) {
  auto aside = path + ".damaged-" + std::to_string(g_get_real_time() / G_USEC_PER_SEC);
  if (g_rename(path.c_str(), aside.c_str()) != 0) {
    g_warning("preferences: %s is unreadable (%s); starting empty", path.c_str(), why.c_str());
    return;
  }
  const int fd = ::open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    fchmod(fd, 0600);
    ::close(fd);
  }
  g_warning("preferences: %s is unreadable (%s); kept as %s, starting empty", path.c_str(),
            why.c_str(), aside.c_str());
}

}  // namespace

async::Task<std::unique_ptr<PreferenceStore>> PreferenceStore::open(std::string dir,
                                                                    Secrets secrets) {
  auto state = std::make_shared<State>();
  try {
    paths::ensurePrivateDirectory(dir);
  } catch (const async::GioError& e) {
    g_warning("preferences: %s", e.what());  // the first write reports it again
  }
  state->path = dir + "/prefs.json";
  // Writes cut short by a kill leave full copies of the file, token included. The directory is
  // ours alone, so GIO's temporaries, which earlier versions wrote through, go as well.
  async::removeStaleTemporaries(state->path, ".goutputstream-");

  try {
    load(*state, co_await async::readFile(state->path));
  } catch (const async::GioError& e) {
    if (!e.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
      state->values.clear();
      keepAside(state->path, unreadable(e));
    }
  } catch (const std::exception& e) {
    state->values.clear();
    keepAside(state->path, unreadable(e));
  }

  if (secrets == Secrets::secretService) {
    try {
      state->tokenInService =
          co_await async::withTimeout(SecretKeeper::lookup(), kSecretServiceLimit);
      state->secretService = true;
    } catch (const std::exception& e) {
      g_message("no Secret Service answers (%s): the session token is kept in %s", e.what(),
                state->path.c_str());
    }
  }
  if (state->secretService) {
    if (state->token()) {
      // Kept in the file while no Secret Service took it: newer than any it holds, and it
      // moves there now.
      changed(state);
    } else if (state->tokenInService && state->markInFile) {
      state->values[std::string(kTokenKey)] = *state->tokenInService;
    } else if (state->tokenInService) {
      changed(state);  // an old token the Secret Service kept: cleared there
    }
  }
  co_return std::unique_ptr<PreferenceStore>(new PreferenceStore(std::move(state)));
}

PreferenceStore::PreferenceStore(std::shared_ptr<State> state) : _state(std::move(state)) {}
PreferenceStore::~PreferenceStore() = default;

std::optional<std::string> PreferenceStore::getString(std::string_view key) const {
  auto it = _state->values.find(key);
  if (it == _state->values.end() || !std::holds_alternative<std::string>(it->second)) {
    return std::nullopt;
  }
  return std::get<std::string>(it->second);
}

std::optional<std::vector<std::string>> PreferenceStore::getStringList(std::string_view key) const {
  auto it = _state->values.find(key);
  if (it == _state->values.end() || !std::holds_alternative<std::vector<std::string>>(it->second)) {
    return std::nullopt;
  }
  return std::get<std::vector<std::string>>(it->second);
}

void PreferenceStore::setString(std::string_view key, std::string value) {
  if (key == kTokenKey) _state->tokenTouched = true;
  _state->values[std::string(key)] = std::move(value);
  changed(_state);
}

void PreferenceStore::setStringList(std::string_view key, std::vector<std::string> value) {
  _state->values[std::string(key)] = std::move(value);
  changed(_state);
}

void PreferenceStore::remove(std::string_view key) {
  auto it = _state->values.find(key);
  if (it == _state->values.end()) return;
  if (key == kTokenKey) _state->tokenTouched = true;
  _state->values.erase(it);
  changed(_state);
}

async::Task<void> PreferenceStore::persisted() {
  auto state = _state;
  if (state->written >= state->version) co_return;
  async::Completer<void> done;
  state->waiters.emplace_back(state->version, done);
  startFlush(state);
  co_await done.wait();
}

bool PreferenceStore::tokenInSecretService() const {
  return _state->secretService && !_state->keyringRefused;
}
const std::string& PreferenceStore::filePath() const {
  return _state->path;
}

}  // namespace zolvo
