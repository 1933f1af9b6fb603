// Signing in and out, the profile with its offline fallback, the password, connecting.
#include <malloc.h>

#include <glib.h>

#include "async/gio.h"
#include "async/timeout.h"
#include "models/text.h"
#include "services/app_state.h"

namespace zolvo {

namespace {

constexpr std::chrono::seconds kConnectRefreshLimit(6);
// Where earlier versions kept the cached profile, among the preferences.
constexpr std::string_view kOldCacheKey = "profile_cache";

std::string lowerTrimmed(std::string_view text) {
  const std::string_view bare = trimmed(text);
  gchar* lower = g_utf8_strdown(bare.data(), static_cast<gssize>(bare.size()));
  std::string result(lower);
  g_free(lower);
  return result;
}

// Reading a large profile leaves megabytes of freed heap behind; they go back to the system
// at once rather than stay resident.
void releaseFreedHeap() {
  malloc_trim(0);
}

// The profile in a cached text; none when it does not read.
std::shared_ptr<const Profile> parseCached(std::string text) {
  try {
    return std::make_shared<const Profile>(Profile::fromText(text, "сохранённый профиль"));
  } catch (const std::exception& e) {
    g_message("cached profile ignored: %s", e.what());
  }
  return nullptr;
}

}  // namespace

async::Task<void> AppState::login(std::string address, std::string username, std::string password) {
  loggingIn = true;
  error.reset();
  notify();
  auto base = normalizeApiUrl(address);
  try {
    ApiClient api(base, std::nullopt, apiLimits);
    auto token = co_await api.login(lowerTrimmed(username), password);
    prefs.setString("api_url", base);
    co_await prefs.persisted();
    prefs.setString("token", token);
    co_await prefs.persisted();
    co_await refresh();
  } catch (const ApiException& e) {
    error = e.message();
  } catch (const async::TimeoutError&) {
    error = "Сервер не отвечает. Проверьте адрес сервера и интернет.";
  } catch (const std::exception& e) {
    g_message("login failed: %s", e.what());
    // Plain http works here, so an unreachable http:// address gets the same text as https.
    error = "Нет связи с сервером. Проверьте адрес сервера и интернет.";
  }
  loggingIn = false;
  notify();
}

async::Task<void> AppState::logout() {
  // A tunnel still coming up would stay up behind the login screen, and a recovery between
  // attempts would bring one back. The engine's own status: the state's copy arrives a loop
  // turn later.
  const bool recovering = recovery.active();
  recovery.cancel();
  // A failed connect's error status goes too: it belonged to this session, not the next.
  const VpnState tunnel = engine.status().state;
  if (tunnel == VpnState::connected || tunnel == VpnState::connecting ||
      tunnel == VpnState::error || recovering) {
    co_await engine.disconnect();
  }
  co_await _liftHeldBlock();
  prefs.remove("token");
  co_await prefs.persisted();
  prefs.remove("selection");
  co_await prefs.persisted();
  profile.reset();
  // A refresh that signs out sets its own text after this.
  error.reset();
  notify();
}

async::Task<void> AppState::refresh() {
  _startBackground(checkUpdate(), "update check");
  std::optional<std::string> failure;
  bool signedOut = false;
  bool offline = false;
  try {
    auto api = _api();
    std::string text = co_await api.profileText();
    profile = std::make_shared<const Profile>(Profile::fromText(text, "ответ сервера"));
    co_await profileCache.write(std::move(text));
    auto chosen = selection();
    if (!chosen || !chosen->resolve(*profile)) _autoSelect();
    _startBackground(_rememberForTile(), "remembering the route");
    error.reset();
  } catch (const ApiException& e) {
    signedOut = e.statusCode() == 401;
    failure = e.message();
  } catch (const std::exception& e) {
    failure = "Нет связи с сервером: " + std::string(e.what());
    offline = true;
  }
  if (!failure) releaseFreedHeap();
  if (offline) co_await loadCachedProfile();
  if (signedOut) co_await logout();
  if (failure) error = std::move(failure);
  notify();
}

async::Task<void> AppState::loadCachedProfile() {
  if (profile) co_return;
  // Start-up shows the cache while the first refresh may fall back to it: one read serves both.
  if (_cacheRead) {
    co_await _cacheRead->wait();
    co_return;
  }
  _cacheRead.emplace();
  co_await _readCachedProfile();
  async::Completer<void> read = std::move(*_cacheRead);
  _cacheRead.reset();
  read.complete();
}

async::Task<void> AppState::_readCachedProfile() {
  std::optional<std::string> cached;
  try {
    cached = co_await profileCache.read();
    if (auto old = prefs.getString(kOldCacheKey)) {
      if (!cached) co_await profileCache.write(*old);
      if (!cached) cached = std::move(old);
      prefs.remove(kOldCacheKey);
    }
  } catch (const std::exception& e) {
    g_message("cached profile unreadable: %s", e.what());
  }
  if (!cached) co_return;
  // A refresh may have brought the profile while the file was read; the text read for nothing
  // goes back to the system too.
  std::shared_ptr<const Profile> parsed = profile ? nullptr : parseCached(std::move(*cached));
  cached.reset();
  releaseFreedHeap();
  if (parsed) profile = std::move(parsed);
}

async::Task<void> AppState::changePassword(std::string currentPassword, std::string newPassword) {
  auto api = _api();
  auto token = co_await api.changePassword(std::move(currentPassword), std::move(newPassword));
  prefs.setString("token", token);
  co_await prefs.persisted();
}

async::Task<void> AppState::connect() {
  if (connectBusy) co_return;
  recovery.cancel();
  connectBusy = true;
  connectStarting = true;
  struct Started {
    bool& flag;
    ~Started() { flag = false; }
  } started{connectStarting};
  blockLeftBehind = false;
  notify();
  // With the kill switch on, the block comes first and nothing but the tunnel gets out: the
  // profile at hand serves, and the refresh goes through the tunnel once it is up.
  const bool blocking = killSwitch().on;
  if (blocking) co_await loadCachedProfile();
  _refreshWhenConnected = blocking && profile && _token();
  if (_token() && !_refreshWhenConnected) {
    try {
      co_await async::waitAtMost(_tracked(refresh()), kConnectRefreshLimit, "profile refresh");
    } catch (const std::exception& e) {
      g_message("refresh before connect failed: %s", e.what());
    }
  }
  connectBusy = false;

  auto current = profile;
  auto chosen = selection();
  auto hops = current && chosen ? chosen->resolve(*current) : std::nullopt;
  // A cascade without hops has no exit: like a selection that does not resolve.
  if (!hops || hops->empty()) {
    connectStarting = false;
    error = "Выберите сервер";
    notify();
    co_return;
  }
  // Awaited into a local: GCC 12 miscompiles a co_await inside an if condition.
  const bool allowed = co_await engine.prepare();
  if (!allowed) {
    connectStarting = false;
    error = "Нет разрешения на VPN";
    notify();
    co_return;
  }
  std::vector<std::string> direct;
  if (hops->back().protocol == VpnProtocol::openvpn && routing().mode == RoutingMode::ruDirect) {
    direct = co_await _ruCidrs();
  }
  error.reset();
  connectStarting = false;
  ConnectRequest request{std::move(*hops), routing(), std::move(direct), killSwitch()};
  co_await engine.connect(std::move(request));
}

async::Task<void> AppState::reconnect() {
  recovery.cancel();
  co_await engine.disconnect();
  co_await connect();
}

async::Task<void> AppState::disconnect() {
  recovery.cancel();
  _refreshWhenConnected = false;
  co_await engine.disconnect();
  if (!engine.blockHeld()) co_return;
  co_await _liftHeldBlock();
  // The engine's `disconnected` may have been shown while the block was still there.
  notify();
}

async::Task<std::vector<std::string>> AppState::_ruCidrs() {
  try {
    auto api = _api();
    auto networks = co_await api.ruCidrs();
    prefs.setStringList("ru_cidrs", networks);
    co_await prefs.persisted();
    co_return networks;
  } catch (const std::exception& e) {
    g_message("Russian networks list not downloaded: %s", e.what());
  }
  co_return prefs.getStringList("ru_cidrs").value_or(std::vector<std::string>{});
}

}  // namespace zolvo
