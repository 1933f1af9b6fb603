#include "platform/tray/desktop_tray.h"

#include <gio/gio.h>

#include "async/process.h"
#include "async/spawn.h"
#include "async/timeout.h"
#include "models/display_text.h"
#include "platform/paths.h"
#include "ui/assets.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kHostQueryLimit = 3s;
constexpr const char* kTitle = "Zolvo VPN";

// The process ends the way the launcher's application ends: its main loop returns 0.
void endProcess(int code) {
  GApplication* application = g_application_get_default();
  if (application == nullptr) std::exit(code);
  g_application_quit(application);
}

}  // namespace

StatusNotifierTray::StatusNotifierTray(AppState& appState, WindowManager& windows)
    : exitProcess(endProcess), appState(appState), _windows(windows) {}

StatusNotifierTray::~StatusNotifierTray() {
  if (_stateListener) appState.removeListener(*_stateListener);
  if (_windowListener) _windows.removeListener(*_windowListener);
  if (DesktopTray::ready().value() == this) DesktopTray::ready().set(nullptr);
}

async::Task<void> StatusNotifierTray::init() {
  co_await _windows.ensureInitialized();
  bool available = co_await _trayHostAvailable();
  _trayAvailable = available;
  if (!_trayAvailable) co_return;
  auto icon = co_await tray::StatusNotifierItem::create(paths::kAppId, kTitle);
  if (!icon) {
    _trayAvailable = false;
    co_return;
  }
  _trayIcon = std::move(icon);
  // Hosts open the menu on a right click themselves; a click or a double click shows the window.
  _trayIcon->onActivate([this] { async::spawn(_showWindow(), "tray: show window"); });
  _trayIcon->onSecondaryActivate([this] { async::spawn(_showWindow(), "tray: show window"); });
  _windowListener = _windows.addListener([this](WindowEvent event) { _onWindowEvent(event); });
  co_await _windows.setPreventClose(true);
  _stateListener = appState.addListener([this] { _refresh(); });
  _refresh();
  _trayIcon->setVisible();
  DesktopTray::ready().set(this);
}

void StatusNotifierTray::hideToTray() {
  async::spawn(_windows.hide(), "tray: hide window");
}

async::Task<bool> StatusNotifierTray::_trayHostAvailable() {
  std::shared_ptr<async::Process> process;
  try {
    process = async::Process::start(
        {.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                  "string:org.kde.StatusNotifierWatcher"}});
    auto output = co_await async::withTimeout(async::collectOutput(process), kHostQueryLimit);
    co_return output.out.find("boolean true") != std::string::npos;
  } catch (const std::exception&) {
    // Missing, failing or too slow: no tray host.
  }
  if (process) process->terminate();
  co_return false;
}

StatusNotifierTray::Signature StatusNotifierTray::_signature() const {
  Signature signature{
      .state = appState.status.state,
      .connectStarting = appState.connectStarting,
      .stored = Selection::decode(appState.prefs.getString("selection")),
      .selectionTitle = appState.selectionTitle(),
      .profile = std::nullopt,
  };
  if (const auto& profile = appState.profile) {
    auto& shown = signature.profile.emplace();
    for (const ServerInfo& server : profile->servers) {
      auto& entry = shown.servers.emplace_back(server.id, server.name);
      for (const EndpointConfig& endpoint : server.endpoints) {
        entry.endpoints.emplace_back(endpoint.id, endpoint.name, endpoint.protocol);
      }
    }
    for (const ChainInfo& chain : profile->chains) shown.chains.emplace_back(chain.id, chain.name);
  }
  return signature;
}

void StatusNotifierTray::_refresh() {
  if (!_trayIcon || _quitting) return;
  Signature signature = _signature();
  if (signature == lastSignature) return;
  lastSignature = std::move(signature);

  // A connect that has not reached the engine yet shows as connecting, as in the window.
  VpnState state = appState.connectStarting ? VpnState::connecting : appState.status.state;
  std::string title = ellipsized(appState.selectionTitle());
  _trayIcon->setImage(ui::assetPath(state == VpnState::connected ? "assets/icon/tray_on.png"
                                                                 : "assets/icon/tray_off.png"));
  _trayIcon->setToolTip(std::string(kTitle) + " — " + stateLabel(state) + "\n" + title);

  tray::Menu menu;
  menu.append(_item(std::string(stateLabel(state)) + ": " + title, false));
  menu.appendSeparator();
  bool tunnelOpen = state == VpnState::connected || state == VpnState::connecting;
  const char* action = state == VpnState::connecting  ? "Отменить подключение"
                       : state == VpnState::connected ? "Отключить VPN"
                                                      : "Подключить VPN";
  // While the connect starts there is nothing to cancel yet, as for the power button.
  bool actionEnabled =
      appState.profile != nullptr && state != VpnState::disconnecting && !appState.connectStarting;
  menu.append(_item(action, actionEnabled, [this, tunnelOpen] {
    if (tunnelOpen) {
      async::spawn(appState.disconnect(), "tray: disconnect");
    } else {
      async::spawn(appState.connect(), "tray: connect");
    }
  }));
  if (appState.profile) {
    if (auto servers = _serversMenu(*appState.profile)) {
      menu.append(_item("Сервер", true, nullptr, std::move(servers)));
    }
  }
  menu.appendSeparator();
  menu.append(_item("Открыть Zolvo VPN", true,
                    [this] { async::spawn(_showWindow(), "tray: show window"); }));
  menu.append(_item("Выход", true, [this] { async::spawn(quit(), "tray: quit"); }));
  _menu = std::move(menu);
  _trayIcon->setContextMenu(*_menu);
}

std::optional<tray::Menu> StatusNotifierTray::_serversMenu(const Profile& profile) {
  if (profile.servers.empty() && profile.chains.empty()) return std::nullopt;
  std::optional<Selection> stored = Selection::decode(appState.prefs.getString("selection"));
  auto isStored = [&](const EndpointConfig& endpoint) {
    return stored && stored->endpointId == endpoint.id;
  };
  tray::Menu menu;
  for (const ServerInfo& server : profile.servers) {
    if (server.endpoints.size() == 1) {
      const EndpointConfig& endpoint = server.endpoints.front();
      menu.append(_check(ellipsized(server.name) + " · " + std::string(label(endpoint.protocol)),
                         isStored(endpoint), Selection::endpoint(endpoint.id)));
      continue;
    }
    tray::Menu endpoints;
    bool holdsStored = false;
    for (const EndpointConfig& endpoint : server.endpoints) {
      holdsStored = holdsStored || isStored(endpoint);
      endpoints.append(
          _check(std::string(label(endpoint.protocol)) + " — " + ellipsized(endpoint.name),
                 isStored(endpoint), Selection::endpoint(endpoint.id)));
    }
    const std::string name = ellipsized(server.name);
    menu.append(_item(holdsStored ? name + "  ✓" : name, true, nullptr, std::move(endpoints)));
  }
  if (!profile.chains.empty()) {
    menu.appendSeparator();
    for (const ChainInfo& chain : profile.chains) {
      menu.append(_check("Каскад: " + ellipsized(chain.name), stored && stored->chainId == chain.id,
                         Selection::chain(chain.id)));
    }
  }
  return menu;
}

tray::MenuItem StatusNotifierTray::_item(std::string_view label, bool enabled,
                                         std::function<void()> onClick,
                                         std::optional<tray::Menu> submenu) {
  tray::MenuItem item(label, submenu ? tray::MenuItemKind::submenu : tray::MenuItemKind::normal);
  item.setEnabled(enabled);
  if (submenu) item.setSubmenu(std::move(*submenu));
  if (onClick) item.onClick(std::move(onClick));
  return item;
}

tray::MenuItem StatusNotifierTray::_check(std::string_view label, bool checked,
                                          Selection selection) {
  tray::MenuItem item(label, tray::MenuItemKind::checkbox);
  item.setEnabled(true);
  item.setChecked(checked);
  // Also when already checked: selecting again reconnects an open tunnel.
  item.onClick([this, selection] { async::spawn(appState.select(selection), "tray: select"); });
  return item;
}

async::Task<void> StatusNotifierTray::_showWindow() {
  co_await _windows.show();
  co_await _windows.focus();
}

void StatusNotifierTray::_onWindowEvent(WindowEvent event) {
  if (event != WindowEvent::close) return;
  if (!_trayAvailable || _quitting) {
    async::spawn(quit(), "tray: quit");
  } else {
    hideToTray();
  }
}

async::Task<void> StatusNotifierTray::quit() {
  if (_quitting) co_return;
  _quitting = true;
  if (appState.status.state != VpnState::disconnected || appState.internetBlocked()) {
    try {
      co_await async::waitAtMost(appState.disconnect(), quitDisconnectLimit, "disconnect on quit");
    } catch (const std::exception&) {
      // The program ends all the same.
    }
  }
  DesktopTray::ready().set(nullptr);
  _trayIcon.reset();
  _menu.reset();
  co_await _windows.setPreventClose(false);
  co_await _windows.destroy();
  exitProcess(0);
}

}  // namespace zolvo
