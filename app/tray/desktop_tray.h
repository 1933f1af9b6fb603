#pragma once

// The tray controller: a status icon whose image and tooltip follow the tunnel's state and the
// chosen server, a menu to connect, switch server, bring the window back and quit, and, while
// the icon is up, a close button that hides the window instead of ending the program.
//
// What the menu costs does not grow with the profile: "Сервер" lists at most a few dozen servers
// and cascades, the stored choice always among them, and then "Все серверы…", which opens the
// servers screen; a submenu's entries are made when a host asks for them; and a change rebuilds
// only the parts whose inputs changed, which the menu sends on as changed properties.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "models/selection.h"
#include "platform/tray_ready.h"
#include "platform/window_manager.h"
#include "services/app_state.h"
#include "tray/dbus_menu.h"
#include "tray/status_notifier_item.h"

namespace zolvo {

class StatusNotifierTray final : public DesktopTray {
 public:
  // How many servers, endpoints of one server and cascades the menu lists at most; the stored
  // choice comes on top when it lies beyond.
  static constexpr std::size_t kServersListed = 30;
  static constexpr std::size_t kEndpointsListed = 30;
  static constexpr std::size_t kCascadesListed = 10;

  StatusNotifierTray(AppState& appState, WindowManager& windows);
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;
  ~StatusNotifierTray();

  // Brings the tray up when the desktop has a tray host; otherwise leaves everything as it is.
  async::Task<void> init();
  void hideToTray() override;
  // Disconnects (waiting at most quitDisconnectLimit), takes the icon down, destroys the window
  // and ends the process with 0.
  async::Task<void> quit();

  // Whether the session bus has a StatusNotifierWatcher, asked through dbus-send.
  static async::Task<bool> _trayHostAvailable();

  bool trayAvailable() const { return _trayAvailable; }
  bool quitting() const { return _quitting; }
  // The icon while it is up.
  const tray::StatusNotifierItem* trayIcon() const { return _trayIcon.get(); }
  // The menu entries built so far.
  std::size_t entriesBuilt() const { return _built; }

  // Tests shorten the limit and end the process their own way.
  std::chrono::milliseconds quitDisconnectLimit = std::chrono::seconds(8);
  std::function<void(int code)> exitProcess;
  // Brings the servers screen up in the window ("Все серверы…"); set by whoever runs the
  // screens.
  std::function<void()> openServers;

 private:
  // What "Сервер" lists of one profile for one stored choice, as indexes into the profile.
  struct Listed {
    std::shared_ptr<const Profile> profile;
    std::optional<Selection> stored;
    std::string selectionTitle;
    std::vector<std::size_t> servers;
    std::vector<std::size_t> chains;
    // Servers or cascades left out.
    bool more = false;
    // Everything the entries below "Сервер" show; equal keys, equal entries.
    std::string key;
  };
  // Everything icon, tooltip and the menu's top are built from; equal values build the same.
  struct Signature {
    VpnState state;
    bool connectStarting;
    std::string selectionTitle;
    bool profile;
    std::string servers;
    bool operator==(const Signature&) const = default;
  };

  void _refresh();
  static Listed _list(std::shared_ptr<const Profile> profile, std::optional<Selection> stored,
                      std::string selectionTitle);
  // The entries of "Сервер" and of the submenu of its `listed`-th server, from what is listed
  // now.
  std::vector<tray::MenuEntry> _serverEntries();
  std::vector<tray::MenuEntry> _endpointEntries(std::size_t listed);
  tray::MenuEntry _item(std::string label, bool enabled = true,
                        std::function<void()> onClick = nullptr);
  tray::MenuEntry _submenu(std::string label, std::string key,
                           std::function<std::vector<tray::MenuEntry>()> entries);
  tray::MenuEntry _check(std::string label, bool checked, Selection selection);
  tray::MenuEntry _separator();
  // "Все серверы…", after a separator, at the end of a list that left some out.
  void _appendAllServers(std::vector<tray::MenuEntry>& entries);
  async::Task<void> _showWindow();
  async::Task<void> _showServers();
  void _onWindowEvent(WindowEvent event);

  AppState& appState;
  WindowManager& _windows;
  std::unique_ptr<tray::StatusNotifierItem> _trayIcon;
  // What "Сервер" lists now; made again when the profile or the stored choice changes.
  std::optional<Listed> _listed;
  // None until the first build.
  std::optional<Signature> lastSignature;
  std::size_t _built = 0;
  bool _trayAvailable = false;
  bool _quitting = false;
  std::optional<AppState::ListenerId> _stateListener;
  std::optional<WindowManager::ListenerId> _windowListener;
};

}  // namespace zolvo
