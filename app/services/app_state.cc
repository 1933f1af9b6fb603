#include "services/app_state.h"

#include <glib.h>

#include "async/spawn.h"
#include "models/text.h"
#include "platform/paths.h"
#include "services/recovery_notices.h"

namespace zolvo {

namespace {
constexpr ThemeMode kThemeOrder[] = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};
}  // namespace

std::string normalizeApiUrl(std::string_view text) {
  auto url = trimmed(text);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty()) return std::string(defaultApiUrl);
  if (url.find("://") != std::string_view::npos) return std::string(url);
  return "https://" + std::string(url);
}

std::string_view themeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "light";
    case ThemeMode::dark:
      return "dark";
    case ThemeMode::system:
      break;
  }
  return "system";
}

std::optional<DiagnosisReport> diagnosisReportFor(VpnState previous, const VpnStatus& status,
                                                  std::string_view selectionTitle) {
  if (status.state == VpnState::connected && previous != VpnState::connected) {
    return DiagnosisReport{"Подключено: " + std::string(selectionTitle), false};
  }
  if (status.state == VpnState::error && previous != VpnState::error) {
    return DiagnosisReport{"Ошибка подключения (" + std::string(selectionTitle) +
                               "): " + status.message.value_or("без описания"),
                           true};
  }
  return std::nullopt;
}

namespace {
std::string besidePreferences(const PreferenceStore& prefs, const char* name) {
  gchar* directory = g_path_get_dirname(prefs.filePath().c_str());
  std::string path = std::string(directory) + "/" + name;
  g_free(directory);
  return path;
}
}  // namespace

AppState::AppState(PreferenceStore& prefs, BaseVpnEngine& engine)
    : prefs(prefs),
      engine(engine),
      profileCache(besidePreferences(prefs, "profile.json")),
      recovery(engine, _recoveryHooks()) {
  _sub = engine.statusStream().listen([this](const VpnStatus& next) { _onStatus(next); });
}

AppState::~AppState() = default;

void AppState::watchConnection() {
  if (_connectionEvents) return;
  _connectionEvents = std::make_unique<ConnectionEvents>(
      [this](ConnectionEvent event) { _onConnectionEvent(event); });
}

void AppState::_onConnectionEvent(ConnectionEvent event) {
  switch (event) {
    case ConnectionEvent::resumed:
      recovery.suspect(RecoveryTrigger::resume, true);
      break;
    case ConnectionEvent::networkChanged:
      recovery.suspect(RecoveryTrigger::network);
      break;
    case ConnectionEvent::networkReturned:
      recovery.suspect(RecoveryTrigger::network, true);
      break;
  }
}

std::optional<std::string> AppState::_token() const {
  return prefs.getString("token");
}

std::string AppState::apiUrl() const {
  return prefs.getString("api_url").value_or(std::string(defaultApiUrl));
}

ThemeMode AppState::themeMode() const {
  auto stored = prefs.getString("theme");
  for (auto mode : kThemeOrder) {
    if (stored && *stored == themeName(mode)) return mode;
  }
  return ThemeMode::system;
}

async::Task<void> AppState::cycleTheme() {
  auto next = kThemeOrder[(static_cast<int>(themeMode()) + 1) % 3];
  prefs.setString("theme", std::string(themeName(next)));
  co_await prefs.persisted();
  notify();
}

ApiClient AppState::_api() const {
  return ApiClient(apiUrl(), _token(), apiLimits);
}

void AppState::_onStatus(const VpnStatus& next) {
  // During a recovery the user sees its status, not its attempts'.
  if (recovery.absorb(next)) return;
  auto previous = status.state;
  status = next;
  notify();
  if (next.state == VpnState::connected && std::exchange(_refreshWhenConnected, false)) {
    _startBackground(refresh(), "profile refresh through the tunnel");
  }
  if (auto report = diagnosisReportFor(previous, next, selectionTitle())) {
    auto send = [](AppState* self, DiagnosisReport r) -> async::Task<void> {
      co_await self->_reportDiagnosis(std::move(r.message), r.error);
    };
    _startBackground(send(this, std::move(*report)), "diagnosis report");
  }
}

async::Task<void> AppState::_tracked(async::Task<void> task) {
  ++_background;
  struct Done {
    int& count;
    ~Done() { --count; }
  } done{_background};
  co_await std::move(task);
}

void AppState::_startBackground(async::Task<void> task, std::string what) {
  async::spawn(_tracked(std::move(task)), std::move(what));
}

async::Task<void> AppState::checkUpdate() {
  std::optional<UpdateInfo> offer;
  try {
    offer = co_await UpdateService::check(apiUrl());
  } catch (const std::exception& e) {
    g_message("update check failed: %s", e.what());
    co_return;
  }
  availableUpdate = std::move(offer);
  notify();
}

async::Task<void> AppState::dismissUpdate() {
  if (!availableUpdate || availableUpdate->force) co_return;
  prefs.setString("skipped_update", availableUpdate->version);
  co_await prefs.persisted();
  notify();
}

bool AppState::updateRequired() const {
  return availableUpdate && availableUpdate->force && availableUpdate != _declinedUpdate;
}

void AppState::continueWithCurrentVersion() {
  if (!availableUpdate || !UpdateService::refusal(*availableUpdate, apiUrl())) return;
  _declinedUpdate = availableUpdate;
  notify();
}

void AppState::reportRefusedUpdate(std::string refusal) {
  if (!availableUpdate || availableUpdate == _refusalReported) return;
  _refusalReported = availableUpdate;
  auto send = [](AppState* self, std::string text) -> async::Task<void> {
    co_await self->reportUpdateError(std::move(text));
  };
  _startBackground(send(this, std::move(refusal)), "refused update report");
}

bool AppState::updateDismissed() const {
  if (!availableUpdate || availableUpdate->force) return false;
  return prefs.getString("skipped_update") == availableUpdate->version;
}

}  // namespace zolvo
