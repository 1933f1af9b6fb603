#pragma once

// The one object that owns the sign-in, the profile, the last engine status and the
// user-facing error text. Screens and the tray read it and call its operations; it notifies
// its listeners after every change.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/profile.h"
#include "models/selection.h"
#include "platform/vpn_engine.h"
#include "services/preference_store.h"

namespace zolvo {

// The service's default API base address.
inline constexpr std::string_view defaultApiUrl = "https://api.zolvovpn.app";

// Trims, drops trailing "/", and adds "https://" when no scheme is given.
std::string normalizeApiUrl(std::string_view text);

enum class ThemeMode { system, light, dark };
std::string_view themeName(ThemeMode mode);

// What a status transition reports to the service, if anything.
struct DiagnosisReport {
  std::string message;
  bool error = false;
};
std::optional<DiagnosisReport> diagnosisReportFor(VpnState previous, const VpnStatus& status,
                                                  std::string_view selectionTitle);

class AppState {
 public:
  using Listener = std::function<void()>;
  using ListenerId = std::uint64_t;

  AppState(PreferenceStore& prefs, BaseVpnEngine& engine);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Listeners are called synchronously, in the order added.
  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);
  void notify();

  PreferenceStore& prefs;
  BaseVpnEngine& engine;

  std::shared_ptr<const Profile> profile;
  VpnStatus status = kDisconnected;
  std::optional<std::string> error;
  bool loggingIn = false;
  bool flushingLogs = false;
  bool connectBusy = false;

  std::optional<std::string> _token() const;
  bool loggedIn() const { return _token().has_value(); }
  std::string apiUrl() const;
  ThemeMode themeMode() const;

  std::optional<Selection> selection() const;
  std::string selectionTitle() const;
  std::optional<std::string> selectionCountry() const;

  // Reads the profile kept from the last refresh; a missing or unreadable cache leaves none.
  void loadCachedProfile();
  async::Task<void> cycleTheme();

 private:
  void _onStatus(const VpnStatus& next);
  async::Task<void> _reportDiagnosis(std::string message, bool error);

  std::vector<std::pair<ListenerId, Listener>> _listeners;
  ListenerId _nextListener = 1;
  async::BroadcastStream<VpnStatus>::Subscription _sub;
};

}  // namespace zolvo
