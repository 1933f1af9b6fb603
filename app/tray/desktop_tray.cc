#include "tray/desktop_tray.h"

#include <gio/gio.h>

#include <algorithm>
#include <string_view>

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
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The process ends the way the launcher's application ends: its main loop returns 0.
void endProcess(int code) {
  GApplication* application = g_application_get_default();
  if (application == nullptr) std::exit(code);
  g_application_quit(application);
}

// The indexes of the first `limit` of `count` entries, and `extra` when it lies beyond them.
std::vector<std::size_t> firstOf(std::size_t count, std::size_t limit, std::size_t extra) {
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < std::min(count, limit); ++i) indexes.push_back(i);
  if (extra != kNone && extra >= limit && extra < count) indexes.push_back(extra);
  return indexes;
}

std::size_t storedEndpointOf(const ServerInfo& server, const std::optional<Selection>& stored) {
  if (!stored || !stored->endpointId) return kNone;
  for (std::size_t i = 0; i < server.endpoints.size(); ++i) {
    if (server.endpoints[i].id == *stored->endpointId) return i;
  }
  return kNone;
}

// A key whose every field is told apart from the next, so that no two contents share one.
class Key {
 public:
  Key& operator<<(std::string_view text) {
    _text += std::to_string(text.size());
    _text += ':';
    _text += text;
    return *this;
  }
  Key& operator<<(std::int64_t number) {
    _text += std::to_string(number);
    _text += ';';
    return *this;
  }
  std::string take() { return std::move(_text); }

 private:
  std::string _text;
};

// What the submenu of `server` shows: its listed endpoints and which of them is stored.
std::string serverKey(const ServerInfo& server, const std::optional<Selection>& stored) {
  Key key;
  std::size_t storedAt = storedEndpointOf(server, stored);
  key << server.id << server.name << static_cast<std::int64_t>(server.endpoints.size())
      << static_cast<std::int64_t>(storedAt == kNone ? -1 : static_cast<std::int64_t>(storedAt));
  for (std::size_t i :
       firstOf(server.endpoints.size(), StatusNotifierTray::kEndpointsListed, storedAt)) {
    const EndpointConfig& endpoint = server.endpoints[i];
    key << endpoint.id << endpoint.name << static_cast<std::int64_t>(endpoint.protocol);
  }
  return key.take();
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

StatusNotifierTray::Listed StatusNotifierTray::_list(std::shared_ptr<const Profile> profile,
                                                     std::optional<Selection> stored,
                                                     std::string selectionTitle) {
  Listed listed{.profile = std::move(profile),
                .stored = std::move(stored),
                .selectionTitle = std::move(selectionTitle),
                .servers = {},
                .chains = {},
                .more = false,
                .key = {}};
  if (!listed.profile) return listed;
  const Profile& shown = *listed.profile;
  std::size_t storedServer = kNone;
  std::size_t storedChain = kNone;
  for (std::size_t i = 0; i < shown.servers.size() && storedServer == kNone; ++i) {
    if (storedEndpointOf(shown.servers[i], listed.stored) != kNone) storedServer = i;
  }
  for (std::size_t i = 0; listed.stored && i < shown.chains.size(); ++i) {
    if (listed.stored->chainId == shown.chains[i].id) {
      storedChain = i;
      break;
    }
  }
  listed.servers = firstOf(shown.servers.size(), kServersListed, storedServer);
  listed.chains = firstOf(shown.chains.size(), kCascadesListed, storedChain);
  listed.more =
      listed.servers.size() < shown.servers.size() || listed.chains.size() < shown.chains.size();
  Key key;
  for (std::size_t i : listed.servers) key << serverKey(shown.servers[i], listed.stored);
  key << "cascades";
  for (std::size_t i : listed.chains) {
    key << shown.chains[i].id << shown.chains[i].name
        << static_cast<std::int64_t>(i == storedChain);
  }
  key << static_cast<std::int64_t>(listed.more);
  listed.key = key.take();
  return listed;
}

void StatusNotifierTray::_refresh() {
  if (!_trayIcon || _quitting) return;
  // Everything the tray shows of the state is read here. A connect that has not reached the
  // engine yet shows as connecting, as in the window.
  const bool connectStarting = appState.connectStarting;
  const VpnState state = connectStarting ? VpnState::connecting : appState.status.state;
  std::shared_ptr<const Profile> profile = appState.profile;
  std::optional<Selection> stored = appState.selection();
  if (!_listed || _listed->profile != profile || _listed->stored != stored) {
    _listed = _list(std::move(profile), std::move(stored), appState.selectionTitle());
  }
  const Listed& listed = *_listed;
  const bool hasProfile = listed.profile != nullptr;
  const bool hasServers =
      hasProfile && !(listed.profile->servers.empty() && listed.profile->chains.empty());
  Signature signature{.state = state,
                      .connectStarting = connectStarting,
                      .selectionTitle = listed.selectionTitle,
                      .profile = hasProfile,
                      .servers = hasServers ? listed.key : std::string()};
  if (signature == lastSignature) return;
  lastSignature = std::move(signature);

  std::string title = ellipsized(listed.selectionTitle);
  _trayIcon->setImage(ui::assetPath(state == VpnState::connected ? "assets/icon/tray_on.png"
                                                                 : "assets/icon/tray_off.png"));
  _trayIcon->setToolTip(std::string(kTitle) + " — " + stateLabel(state) + "\n" + title);

  std::vector<tray::MenuEntry> menu;
  menu.push_back(_item(std::string(stateLabel(state)) + ": " + title, false));
  menu.push_back(_separator());
  bool tunnelOpen = state == VpnState::connected || state == VpnState::connecting;
  const char* action = state == VpnState::connecting  ? "Отменить подключение"
                       : state == VpnState::connected ? "Отключить VPN"
                                                      : "Подключить VPN";
  // While the connect starts there is nothing to cancel yet, as for the power button.
  bool actionEnabled = hasProfile && state != VpnState::disconnecting && !connectStarting;
  menu.push_back(_item(action, actionEnabled, [this, tunnelOpen] {
    if (tunnelOpen) {
      async::spawn(appState.disconnect(), "tray: disconnect");
    } else {
      async::spawn(appState.connect(), "tray: connect");
    }
  }));
  if (hasServers) {
    // Entries are made from what is listed when a host asks: equal keys, equal entries.
    menu.push_back(_submenu("Сервер", listed.key, [this] { return _serverEntries(); }));
  }
  menu.push_back(_separator());
  menu.push_back(_item("Открыть Zolvo VPN", true,
                       [this] { async::spawn(_showWindow(), "tray: show window"); }));
  menu.push_back(_item("Выход", true, [this] { async::spawn(quit(), "tray: quit"); }));
  _trayIcon->menu().set(std::move(menu));
}

std::vector<tray::MenuEntry> StatusNotifierTray::_serverEntries() {
  const Profile& profile = *_listed->profile;
  const std::optional<Selection>& stored = _listed->stored;
  std::vector<tray::MenuEntry> entries;
  for (std::size_t listed = 0; listed < _listed->servers.size(); ++listed) {
    const ServerInfo& server = profile.servers[_listed->servers[listed]];
    const std::string name = ellipsized(server.name);
    if (server.endpoints.size() == 1) {
      const EndpointConfig& endpoint = server.endpoints.front();
      entries.push_back(_check(name + " · " + std::string(label(endpoint.protocol)),
                               storedEndpointOf(server, stored) == 0,
                               Selection::endpoint(endpoint.id)));
      continue;
    }
    const bool holdsStored = storedEndpointOf(server, stored) != kNone;
    entries.push_back(_submenu(holdsStored ? name + "  ✓" : name, serverKey(server, stored),
                               [this, listed] { return _endpointEntries(listed); }));
  }
  if (!_listed->chains.empty()) {
    entries.push_back(_separator());
    for (std::size_t index : _listed->chains) {
      const ChainInfo& chain = profile.chains[index];
      entries.push_back(_check("Каскад: " + ellipsized(chain.name),
                               stored && stored->chainId == chain.id, Selection::chain(chain.id)));
    }
  }
  if (_listed->more) _appendAllServers(entries);
  return entries;
}

std::vector<tray::MenuEntry> StatusNotifierTray::_endpointEntries(std::size_t listed) {
  const ServerInfo& server = _listed->profile->servers[_listed->servers[listed]];
  const std::size_t storedAt = storedEndpointOf(server, _listed->stored);
  const std::vector<std::size_t> shown =
      firstOf(server.endpoints.size(), kEndpointsListed, storedAt);
  std::vector<tray::MenuEntry> entries;
  for (std::size_t i : shown) {
    const EndpointConfig& endpoint = server.endpoints[i];
    entries.push_back(
        _check(std::string(label(endpoint.protocol)) + " — " + ellipsized(endpoint.name),
               i == storedAt, Selection::endpoint(endpoint.id)));
  }
  if (shown.size() < server.endpoints.size()) _appendAllServers(entries);
  return entries;
}

tray::MenuEntry StatusNotifierTray::_item(std::string label, bool enabled,
                                          std::function<void()> onClick) {
  ++_built;
  return tray::MenuEntry{.kind = tray::MenuItemKind::normal,
                         .label = std::move(label),
                         .enabled = enabled,
                         .checked = false,
                         .onClick = std::move(onClick),
                         .entries = nullptr,
                         .key = {}};
}

tray::MenuEntry StatusNotifierTray::_submenu(
    std::string label, std::string key, std::function<std::vector<tray::MenuEntry>()> entries) {
  tray::MenuEntry entry = _item(std::move(label));
  entry.kind = tray::MenuItemKind::submenu;
  entry.entries = std::move(entries);
  entry.key = std::move(key);
  return entry;
}

tray::MenuEntry StatusNotifierTray::_check(std::string label, bool checked, Selection selection) {
  // Also when already checked: selecting again reconnects an open tunnel.
  tray::MenuEntry entry = _item(std::move(label), true, [this, selection] {
    async::spawn(appState.select(selection), "tray: select");
  });
  entry.kind = tray::MenuItemKind::checkbox;
  entry.checked = checked;
  return entry;
}

tray::MenuEntry StatusNotifierTray::_separator() {
  tray::MenuEntry entry = _item({});
  entry.kind = tray::MenuItemKind::separator;
  return entry;
}

void StatusNotifierTray::_appendAllServers(std::vector<tray::MenuEntry>& entries) {
  entries.push_back(_separator());
  entries.push_back(
      _item("Все серверы…", true, [this] { async::spawn(_showServers(), "tray: all servers"); }));
}

async::Task<void> StatusNotifierTray::_showWindow() {
  co_await _windows.show();
  co_await _windows.focus();
}

async::Task<void> StatusNotifierTray::_showServers() {
  // The screen first: the window comes up showing it.
  if (openServers) openServers();
  co_await _showWindow();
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
  _listed.reset();
  co_await _windows.setPreventClose(false);
  co_await _windows.destroy();
  exitProcess(0);
}

}  // namespace zolvo
