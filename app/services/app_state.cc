#include "services/app_state.h"

#include <glib.h>

#include "async/spawn.h"

namespace zolvo {

namespace {
constexpr ThemeMode kThemeOrder[] = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};
constexpr std::string_view kNotChosen = "Не выбран";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}
}  // namespace

std::string normalizeApiUrl(std::string_view text) {
  auto url = trim(text);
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

AppState::AppState(PreferenceStore& prefs, BaseVpnEngine& engine) : prefs(prefs), engine(engine) {
  _sub = engine.statusStream().listen([this](const VpnStatus& next) { _onStatus(next); });
}

AppState::ListenerId AppState::addListener(Listener listener) {
  auto id = _nextListener++;
  _listeners.emplace_back(id, std::move(listener));
  return id;
}

void AppState::removeListener(ListenerId id) {
  std::erase_if(_listeners, [id](const auto& entry) { return entry.first == id; });
}

void AppState::notify() {
  // A listener may add or remove listeners while it runs.
  auto listeners = _listeners;
  for (const auto& [id, listener] : listeners) listener();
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

std::optional<Selection> AppState::selection() const {
  auto stored = prefs.getString("selection");
  return Selection::decode(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
}

std::string AppState::selectionTitle() const {
  auto chosen = selection();
  if (!profile || !chosen) return std::string(kNotChosen);
  if (chosen->chainId) {
    for (const auto& chain : profile->chains) {
      if (chain.id == *chosen->chainId) return "⛓ " + chain.name;
    }
    return std::string(kNotChosen);
  }
  for (const auto& server : profile->servers) {
    for (const auto& endpoint : server.endpoints) {
      if (endpoint.id == *chosen->endpointId) {
        return server.name + " · " + std::string(label(endpoint.protocol));
      }
    }
  }
  return std::string(kNotChosen);
}

std::optional<std::string> AppState::selectionCountry() const {
  auto chosen = selection();
  if (!profile || !chosen || chosen->chainId) return std::nullopt;
  for (const auto& server : profile->servers) {
    for (const auto& endpoint : server.endpoints) {
      if (endpoint.id == *chosen->endpointId) return server.countryCode;
    }
  }
  return std::nullopt;
}

void AppState::loadCachedProfile() {
  auto cached = prefs.getString("profile_cache");
  if (!cached) return;
  try {
    profile = std::make_shared<const Profile>(Profile::fromJson(Json::parse(*cached)));
  } catch (const std::exception& e) {
    g_message("cached profile ignored: %s", e.what());
  }
}

void AppState::_onStatus(const VpnStatus& next) {
  auto previous = status.state;
  status = next;
  notify();
  if (auto report = diagnosisReportFor(previous, next, selectionTitle())) {
    async::spawn(_reportDiagnosis(std::move(report->message), report->error), "diagnosis report");
  }
}

// Reports go to the service once the API client exists; until then they are only logged.
async::Task<void> AppState::_reportDiagnosis(std::string message, bool error) {
  if (!loggedIn()) co_return;
  g_message("%s: %s", error ? "error" : "event", message.c_str());
}

}  // namespace zolvo
