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

#include "async/completer.h"
#include "async/listeners.h"
#include "models/profile.h"
#include "models/selection.h"
#include "platform/connection_events.h"
#include "platform/vpn_engine.h"
#include "services/api_client.h"
#include "services/preference_store.h"
#include "services/profile_cache.h"
#include "services/recovery.h"
#include "services/update_service.h"

namespace zolvo {

class Notifier;
class RecoveryNotices;
class WindowManager;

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

// The report of one recovery: what triggered it, what showed the tunnel dead, how it ended.
std::string recoveryReportMessage(const RecoveryOutcome& outcome, std::string_view selectionTitle);

class AppState {
 public:
  using Listener = async::ListenerList::Listener;
  using ListenerId = async::ListenerList::Id;

  AppState(PreferenceStore& prefs, BaseVpnEngine& engine);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Listeners are called synchronously, in the order added; see async::ListenerList.
  ListenerId addListener(Listener listener) { return _listeners.add(std::move(listener)); }
  void removeListener(ListenerId id) { _listeners.remove(id); }
  void notify() { _listeners.notify(); }

  PreferenceStore& prefs;
  BaseVpnEngine& engine;
  // The last profile from the service, beside the preference file.
  ProfileCache profileCache;
  // The service's time limits; tests shorten them.
  ApiLimits apiLimits;
  // Brings a dropped tunnel back; tests shorten its limits.
  Recovery recovery;

  std::optional<UpdateInfo> availableUpdate;
  std::shared_ptr<const Profile> profile;
  VpnStatus status = kDisconnected;
  std::optional<std::string> error;
  bool loggingIn = false;
  bool flushingLogs = false;
  bool connectBusy = false;
  // From a connect's start until its request reaches the engine or is refused: the screens show
  // the connecting look at once, although the engine reports `connecting` only later.
  bool connectStarting = false;

  // Getters read the preference store on every call.
  std::optional<std::string> _token() const;
  bool loggedIn() const { return _token().has_value(); }
  std::string apiUrl() const;
  ApiClient _api() const;
  ThemeMode themeMode() const;

  // Selection.
  std::optional<Selection> selection() const;
  std::string selectionTitle() const;
  std::optional<std::string> selectionCountry() const;
  async::Task<void> select(Selection selection);
  void _autoSelect();
  async::Task<void> _rememberForTile();

  // Routing settings in force: the user's own unless the plan forbids them. A new record each
  // call.
  RoutingSettings routing() const;
  async::Task<void> saveRouting(RoutingSettings settings);
  async::Task<void> resetRouting();

  // Session and connection.
  async::Task<void> login(std::string apiUrl, std::string username, std::string password);
  async::Task<void> logout();
  async::Task<void> refresh();
  // Reads the profile kept from the last refresh when none is loaded; a missing or unreadable
  // cache leaves none. Calls that meet share one read. Does not notify.
  async::Task<void> loadCachedProfile();
  async::Task<void> changePassword(std::string currentPassword, std::string newPassword);
  async::Task<void> connect();
  // Also lifts the kill switch's block: the user no longer wants the tunnel.
  async::Task<void> disconnect();
  // A new tunnel with the present selection and settings; a block stays in place meanwhile.
  async::Task<void> reconnect();

  // The kill switch, as set on the routing screen: on unless switched off, the local network
  // blocked unless allowed. Stored under "kill_switch" and "allow_lan" ("on" or "off"); a change
  // applies to a block in place at once.
  KillSwitchSettings killSwitch() const;
  async::Task<void> setKillSwitch(bool on);
  async::Task<void> setAllowLan(bool allow);
  // Whether the kill switch blocks the internet now (between a connect and the user's word).
  bool internetBlocked() const { return engine.blockHeld(); }
  // At start: a block that a run before left, whose VPN was interrupted; told to the user until
  // they connect or lift it.
  async::Task<void> findLeftBlock();
  bool blockLeftBehind = false;
  // What the home screen says of a block while no tunnel carries the traffic; none otherwise.
  std::optional<std::string> blockNotice() const;
  // The user's own lifting of the block: whatever still runs is stopped first.
  async::Task<void> liftBlock();
  // From now on, a resume from sleep and network changes have the tunnel checked.
  void watchConnection();
  // From now on, a recovery is told through `notifier` while `window` is out of the user's
  // sight. Both live as long as the state.
  void tellRecoveries(Notifier& notifier, WindowManager& window);
  async::Task<std::vector<std::string>> _ruCidrs();

  async::Task<void> cycleTheme();

  // Updates.
  async::Task<void> checkUpdate();
  async::Task<void> dismissUpdate();
  bool updateDismissed() const;
  // A forced offer holds the client on the update screen, unless it is one the client refuses
  // to install and the user chose to go on with this version (for this run).
  bool updateRequired() const;
  void continueWithCurrentVersion();
  // Reports why the offer is not installed, once per offer and run.
  void reportRefusedUpdate(std::string refusal);

  // Reports to the service; none while signed out. True when delivered.
  async::Task<bool> reportUpdateError(std::string text);
  // The same without waiting, counted among the background tasks: a run that outlives its
  // screen reports through this.
  void startUpdateErrorReport(std::string text);
  async::Task<bool> _report(std::string level, std::string message,
                            std::optional<std::string> prefix = std::nullopt,
                            bool withLogs = false);
  async::Task<bool> _reportDiagnosis(std::string message, bool error = false);
  async::Task<bool> _send(Json report);
  void _queueLog(const Json& report);
  async::Task<void> _flushPendingLogs();

  // Operations started without waiting that are still running (tests wait for none).
  int backgroundTasks() const { return _background; }

 private:
  void _onStatus(const VpnStatus& next);
  void _onConnectionEvent(ConnectionEvent event);
  Recovery::Hooks _recoveryHooks();
  void _onRecoveryEnded(const RecoveryOutcome& outcome);
  // Logs what fails instead of throwing, so that no caller waiting for it is left hanging.
  async::Task<void> _readCachedProfile();
  async::Task<void> _tracked(async::Task<void> task);
  void _startBackground(async::Task<void> task, std::string what);
  // Secret values that a report must never carry: the token and the endpoints' credentials.
  std::vector<std::string> _secrets() const;

  async::ListenerList _listeners;
  int _background = 0;
  std::vector<std::string> _queuedDuringFlush;
  std::optional<UpdateInfo> _declinedUpdate;
  std::optional<UpdateInfo> _refusalReported;
  async::BroadcastStream<VpnStatus>::Subscription _sub;
  std::unique_ptr<ConnectionEvents> _connectionEvents;
  std::unique_ptr<RecoveryNotices> _recoveryNotices;
  // Lifts a block in place; a failure is shown in `error`.
  async::Task<void> _liftHeldBlock();
  // Set by a connect that left its refresh for the tunnel: the refresh follows `connected`.
  bool _refreshWhenConnected = false;
  // The read of the cached profile under way, which later callers wait for.
  std::optional<async::Completer<void>> _cacheRead;
};

}  // namespace zolvo
