#pragma once

// The tray controller: a status icon whose image and tooltip follow the tunnel's state and the
// chosen server, a menu to connect, switch server, bring the window back and quit, and, while
// the icon is up, a close button that hides the window instead of ending the program.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "models/selection.h"
#include "platform/tray/status_notifier_item.h"
#include "platform/tray/tray_menu.h"
#include "platform/tray/window_manager.h"
#include "platform/tray_ready.h"
#include "services/app_state.h"

namespace zolvo {

class StatusNotifierTray final : public DesktopTray {
 public:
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

  // Tests shorten the limit and end the process their own way.
  std::chrono::milliseconds quitDisconnectLimit = std::chrono::seconds(8);
  std::function<void(int code)> exitProcess;

 private:
  // Everything that icon, tooltip and menu are built from; equal values build the same ones.
  struct Signature {
    struct Endpoint {
      std::int64_t id;
      std::string name;
      VpnProtocol protocol;
      bool operator==(const Endpoint&) const = default;
    };
    struct Server {
      std::int64_t id;
      std::string name;
      std::vector<Endpoint> endpoints;
      bool operator==(const Server&) const = default;
    };
    struct Chain {
      std::int64_t id;
      std::string name;
      bool operator==(const Chain&) const = default;
    };
    struct Servers {
      std::vector<Server> servers;
      std::vector<Chain> chains;
      bool operator==(const Servers&) const = default;
    };

    VpnState state;
    bool connectStarting;
    std::optional<Selection> stored;
    std::string selectionTitle;
    // None without a profile.
    std::optional<Servers> profile;
    bool operator==(const Signature&) const = default;
  };

  void _refresh();
  Signature _signature() const;
  std::optional<tray::Menu> _serversMenu(const Profile& profile);
  tray::MenuItem _item(std::string_view label, bool enabled = true,
                       std::function<void()> onClick = nullptr,
                       std::optional<tray::Menu> submenu = std::nullopt);
  tray::MenuItem _check(std::string_view label, bool checked, Selection selection);
  async::Task<void> _showWindow();
  void _onWindowEvent(WindowEvent event);

  AppState& appState;
  WindowManager& _windows;
  std::unique_ptr<tray::StatusNotifierItem> _trayIcon;
  std::optional<tray::Menu> _menu;
  // None until the first build.
  std::optional<Signature> lastSignature;
  bool _trayAvailable = false;
  bool _quitting = false;
  std::optional<AppState::ListenerId> _stateListener;
  std::optional<WindowManager::ListenerId> _windowListener;
};

}  // namespace zolvo
