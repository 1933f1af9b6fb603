#pragma once

// The tray icon: an org.kde.StatusNotifierItem on the session bus, which the desktop's panel
// (the StatusNotifierWatcher's host) draws, with its menu served as com.canonical.dbusmenu.
// The item registers with the watcher once it is made visible, and again whenever the watcher
// comes back (a panel restart).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libdbusmenu-glib/server.h>

#include "async/gio.h"
#include "async/task.h"
#include "platform/tray/tray_menu.h"

namespace zolvo::tray {

class StatusNotifierItem {
 public:
  // The bus's object paths of the item and its menu.
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";

  // Puts the item on the session bus, once its menu is there; nothing when there is no session
  // bus.
  static async::Task<std::unique_ptr<StatusNotifierItem>> create(std::string id, std::string title);
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;
  // Releases the icon: the item leaves the bus, and the panel drops it.
  ~StatusNotifierItem();

  // The image from a PNG file; an unreadable file leaves the icon without an image.
  void setImage(const std::string& path);
  // The first line is the tooltip's title, the rest its text.
  void setToolTip(const std::string& text);
  // The menu that a right click opens; replaces the previous one whole.
  void setContextMenu(const Menu& menu);
  // A click (Activate) and a double or middle click (SecondaryActivate) on the icon.
  void onActivate(std::function<void()> action) { _activate = std::move(action); }
  void onSecondaryActivate(std::function<void()> action) { _secondary = std::move(action); }
  // From now on the item is registered with every watcher that appears.
  void setVisible();

  const std::string& busName() const { return _busName; }
  const std::string& imagePath() const { return _imagePath; }
  const std::string& toolTip() const { return _toolTip; }

 private:
  StatusNotifierItem(async::GPtr<GDBusConnection> bus, async::GPtr<DbusmenuServer> menuServer,
                     std::string id, std::string title);

  GVariant* _property(const char* name) const;
  void _signal(const char* name, GVariant* parameters = nullptr);
  void _register();
  static void _onMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* _onGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* name, GError** error, gpointer self);

  async::GPtr<GDBusConnection> _bus;
  std::string _id;
  std::string _title;
  std::string _busName;
  unsigned _ownerId = 0;
  unsigned _objectId = 0;
  unsigned _watchId = 0;
  bool _nameOwned = false;
  bool _watcherPresent = false;
  bool _visible = false;
  async::GPtr<DbusmenuServer> _menuServer;
  std::string _imagePath;
  // The a(iiay) pixmaps of the current image, several sizes for the panel to choose from.
  GVariant* _pixmaps = nullptr;
  std::string _toolTip;
  std::function<void()> _activate;
  std::function<void()> _secondary;
};

}  // namespace zolvo::tray
