// The user's choice of server or cascade, and the routing settings in force.
#include <glib.h>

#include "services/app_state.h"

namespace zolvo {

namespace {
constexpr std::string_view kNotChosen = "Не выбран";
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

async::Task<void> AppState::select(Selection chosen) {
  prefs.setString("selection", chosen.encode());
  co_await prefs.persisted();
  _startBackground(_rememberForTile(), "remembering the route");
  notify();
  if (status.state == VpnState::connected || recovery.active()) co_await reconnect();
}

void AppState::_autoSelect() {
  if (!profile) return;
  std::optional<Selection> first;
  if (!profile->servers.empty() && !profile->servers.front().endpoints.empty()) {
    first = Selection::endpoint(profile->servers.front().endpoints.front().id);
  } else if (!profile->chains.empty()) {
    first = Selection::chain(profile->chains.front().id);
  }
  if (first) _startBackground(select(*first), "automatic selection");
}

async::Task<void> AppState::_rememberForTile() {
  auto current = profile;
  auto chosen = selection();
  if (!current || !chosen || !current->active) co_return;
  auto hops = chosen->resolve(*current);
  // A cascade without hops has no exit: nothing a connect could use.
  if (!hops || hops->empty()) co_return;
  auto settings = routing();
  std::vector<std::string> direct;
  if (hops->back().protocol == VpnProtocol::openvpn && settings.mode == RoutingMode::ruDirect) {
    direct = prefs.getStringList("ru_cidrs").value_or(std::vector<std::string>{});
  }
  co_await engine.rememberLastRequest(std::move(*hops), std::move(settings), std::move(direct));
}

RoutingSettings AppState::routing() const {
  auto stored = prefs.getString("routing");
  if (stored && (!profile || profile->allowCustomRouting)) {
    // Only saveRouting writes this key; a text that is not a routing object reads as absent.
    try {
      auto object = Json::parse(*stored);
      if (object.is_object()) return RoutingSettings::fromJson(object);
    } catch (const std::exception& e) {
      g_message("stored routing settings ignored: %s", e.what());
    }
  }
  if (profile) return profile->routing.copy();
  return RoutingSettings::fromJson(Json::object());
}

async::Task<void> AppState::saveRouting(RoutingSettings settings) {
  prefs.setString("routing", settings.toJson().dump());
  co_await prefs.persisted();
  _startBackground(_rememberForTile(), "remembering the route");
  notify();
}

async::Task<void> AppState::resetRouting() {
  prefs.remove("routing");
  co_await prefs.persisted();
  _startBackground(_rememberForTile(), "remembering the route");
  notify();
}

}  // namespace zolvo
