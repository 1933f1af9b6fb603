#pragma once

// A StatusNotifierWatcher on the test's session bus that records the items registering with
// it, and reads an item and its dbusmenu over D-Bus as a panel would. It talks over its own
// connection, like a panel in its own process, and never blocks the loop: every call runs the
// loop until its answer arrives.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "support/private_bus.h"

namespace zolvo::test {

// One entry of a dbusmenu layout, with the properties hosts read.
struct MenuNode {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or "" for a standard item
  bool enabled = true;
  std::string toggleType;  // "checkmark" for a checkbox
  int toggleState = -1;    // 1 checked, 0 unchecked, -1 not a checkbox
  std::string childrenDisplay;
  std::vector<MenuNode> children;

  // The child with this label; throws when there is none.
  const MenuNode& child(const std::string& childLabel) const;
  // The labels of the children, separators as "---".
  std::vector<std::string> labels() const;
};

class StatusNotifierWatcher {
 public:
  // The watcher itself, or a reader beside another one (a real panel's): the items that one
  // announces count as registered here.
  enum class Role { watcher, beside };
  explicit StatusNotifierWatcher(Role role = Role::watcher);
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;
  ~StatusNotifierWatcher();

  // The watcher leaves the bus (its connection closes, as when a panel dies) and comes back.
  void restart();

  // Every RegisterStatusNotifierItem call so far, in order.
  const std::vector<std::string>& registrations() const { return _registrations; }
  bool waitForRegistrations(std::size_t count);

  // The last registered item, read over the bus.
  GVariant* property(const std::string& name);  // owned by the caller
  std::string stringProperty(const std::string& name);
  std::pair<std::string, std::string> toolTip();  // title, text
  MenuNode menu();
  // The part of the menu below the entry `parent` (0: the whole menu), as GetLayout gives it.
  MenuNode layout(int parent);
  // AboutToShow, as a host calls it before opening the submenu of `id`: whether the item wants
  // the host to read that part again.
  bool aboutToShow(int id);
  // The event `name` ("clicked", "opened", ...) on the entry `id`; returns once the menu's
  // server has taken it, before the item acts on it.
  void sendEvent(int id, const std::string& name);
  void click(int id);
  void activate();
  // Whether the item's bus name still has an owner.
  bool itemOnBus();

  // How many of the item's and its menu's signals of this name arrived since the start.
  int signalCount(const std::string& member) const;
  // The parents named by the menu's LayoutUpdated signals since the last call, in order.
  std::vector<int> takeLayoutUpdates();
  // Runs the loop until the item's pending signals have arrived.
  void drain();

 private:
  void _connect();
  void _disconnect();
  GVariant* _call(const std::string& destination, const std::string& path,
                  const std::string& interface, const std::string& method, GVariant* parameters);
  static void _onMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* _onProperty(GDBusConnection*, const char*, const char*, const char*,
                               const char* name, GError**, gpointer self);

  Role _role;
  std::optional<BusPeer> _peer;
  unsigned _objectId = 0;
  unsigned _signalsId = 0;
  std::vector<std::string> _registrations;
  std::map<std::string, int> _signals;
  std::vector<int> _layoutUpdates;
};

}  // namespace zolvo::test
