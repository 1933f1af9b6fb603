#pragma once

// The tray's context menu on the session bus as com.canonical.dbusmenu, the protocol in which
// panels read the menus of status-notifier items.
//
// The tray describes entries; the menu keeps what it handed out and sends hosts only what
// changed: the properties of an entry that stays (ItemsPropertiesUpdated), or, when a list's
// shape changes, that list (LayoutUpdated of its parent). A submenu's entries are made only
// when a host asks for them: AboutToShow of that submenu, its "opened" event, or GetLayout
// starting at it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gio/gio.h>

#include "async/gio.h"

namespace zolvo::tray {

enum class MenuItemKind { normal, checkbox, submenu, separator };

struct MenuEntry {
  MenuItemKind kind = MenuItemKind::normal;
  // Shown as given: an underscore is not taken for an access key.
  std::string label;
  bool enabled = true;
  // A checkbox's state.
  bool checked = false;
  // Called when the user clicks the entry; other events are ignored.
  std::function<void()> onClick;
  // A submenu's entries, made when a host first asks for them, and what they are made from:
  // under an equal key they are taken to be the same and not made again.
  std::function<std::vector<MenuEntry>()> entries;
  std::string key;
};

class DbusMenu {
 public:
  // The menu at `path` on `bus`, empty until set.
  DbusMenu(GDBusConnection* bus, const char* path);
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;
  // Leaves the bus.
  ~DbusMenu();

  // The top entries.
  void set(std::vector<MenuEntry> entries);

  // The entries held now, those of the submenus made so far included.
  std::size_t size() const { return _nodes.size() - 1; }

 private:
  struct Node {
    MenuEntry entry;
    std::vector<int> children;
    // A submenu whose entries were made.
    bool made = false;
  };
  // What one change sends: the entries whose properties changed, the lists made anew.
  struct Changes {
    std::vector<int> properties;
    std::vector<int> layouts;
  };

  void _setChildren(int parent, std::vector<MenuEntry> entries, Changes& changes);
  void _update(int id, MenuEntry entry, Changes& changes);
  int _add(MenuEntry entry);
  void _drop(int id);
  // Makes the entries of a submenu not made yet; false when there was nothing to make.
  bool _make(int id);
  void _send(const Changes& changes);

  GVariant* _layout(int id, int depth, const std::vector<std::string>& names) const;
  GVariant* _properties(int id, const std::vector<std::string>& names) const;
  const Node* _find(int id) const;
  // The click's action of an enabled entry, to run once the host has its answer.
  std::function<void()> _clicked(int id, std::string_view event) const;

  static void _onMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* _onGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* name, GError**, gpointer self);

  async::GPtr<GDBusConnection> _bus;
  std::string _path;
  unsigned _objectId = 0;
  std::unordered_map<int, Node> _nodes;
  int _nextId = 1;
  unsigned _revision = 0;
};

}  // namespace zolvo::tray
