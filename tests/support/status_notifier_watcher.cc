#include "support/status_notifier_watcher.h"

#include <stdexcept>
#include <utility>

#include "support/run_task.h"

namespace zolvo::test {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* watcherInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// The label as a host shows it: "__" is one underscore, a single one marks the access key.
std::string shownLabel(std::string_view label) {
  std::string shown;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      shown += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      shown += '_';
      ++i;
    }
  }
  return shown;
}

MenuNode readNode(GVariant* node) {
  MenuNode result;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &result.id, &properties, &children);
  const char* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text)) result.label = shownLabel(text);
  if (g_variant_lookup(properties, "type", "&s", &text)) result.type = text;
  if (g_variant_lookup(properties, "toggle-type", "&s", &text)) result.toggleType = text;
  if (g_variant_lookup(properties, "children-display", "&s", &text)) result.childrenDisplay = text;
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) result.enabled = enabled;
  int state = 0;
  if (g_variant_lookup(properties, "toggle-state", "i", &state)) result.toggleState = state;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    result.children.push_back(readNode(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return result;
}

}  // namespace

const MenuNode& MenuNode::child(const std::string& childLabel) const {
  for (const MenuNode& node : children) {
    if (node.label == childLabel) return node;
  }
  throw std::runtime_error("no menu entry \"" + childLabel + "\" below \"" + label + "\"");
}

std::vector<std::string> MenuNode::labels() const {
  std::vector<std::string> result;
  for (const MenuNode& node : children)
    result.push_back(node.type == "separator" ? "---" : node.label);
  return result;
}

StatusNotifierWatcher::StatusNotifierWatcher(Role role) : _role(role) {
  _connect();
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  _disconnect();
}

void StatusNotifierWatcher::_connect() {
  _peer.emplace(busAddress(G_BUS_TYPE_SESSION));
  GDBusConnection* bus = _peer->connection();
  static const GDBusInterfaceVTable vtable = {_onMethod, _onProperty, nullptr, {}};
  if (_role == Role::watcher) {
    _objectId = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", watcherInfo(),
                                                  &vtable, this, nullptr, nullptr);
  }
  _signalsId = g_dbus_connection_signal_subscribe(
      bus, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char* interface, const char* member,
          GVariant* parameters, gpointer self) {
        auto* watcher = static_cast<StatusNotifierWatcher*>(self);
        std::string_view from = interface;
        if (from == kItemInterface || from == kMenuInterface) ++watcher->_signals[member];
        if (watcher->_role == Role::beside && from == kWatcher &&
            std::string_view(member) == "StatusNotifierItemRegistered" &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
          // Watchers announce the service as registered: a bus name, maybe followed by a path.
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          const std::string_view name = service;
          watcher->_registrations.emplace_back(name.substr(0, name.find('/')));
        }
        if (from == kMenuInterface && std::string_view(member) == "LayoutUpdated" &&
            g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ui)"))) {
          int parent = 0;
          g_variant_get(parameters, "(ui)", nullptr, &parent);
          watcher->_layoutUpdates.push_back(parent);
        }
      },
      this, nullptr);
  if (_role == Role::watcher) _peer->own(kWatcher);
}

void StatusNotifierWatcher::_disconnect() {
  if (!_peer) return;
  g_dbus_connection_signal_unsubscribe(_peer->connection(), _signalsId);
  if (_objectId != 0) g_dbus_connection_unregister_object(_peer->connection(), _objectId);
  _objectId = 0;
  _peer.reset();
}

void StatusNotifierWatcher::restart() {
  _disconnect();
  // Let the item see the watcher go before it comes back.
  runLoopFor(std::chrono::milliseconds(200));
  _connect();
}

bool StatusNotifierWatcher::waitForRegistrations(std::size_t count) {
  return runLoopUntil([&] { return _registrations.size() >= count; });
}

GVariant* StatusNotifierWatcher::_call(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& method,
                                       GVariant* parameters) {
  struct Reply {
    GVariant* value = nullptr;
    GError* error = nullptr;
    bool done = false;
  } reply;
  g_dbus_connection_call(
      _peer->connection(), destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Reply*>(data);
        out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &out->error);
        out->done = true;
      },
      &reply);
  runLoopUntil([&] { return reply.done; });
  if (reply.value == nullptr) {
    std::string message = reply.error ? reply.error->message : "no answer";
    if (reply.error) g_error_free(reply.error);
    throw std::runtime_error(method + ": " + message);
  }
  return reply.value;
}

GVariant* StatusNotifierWatcher::property(const std::string& name) {
  if (_registrations.empty()) throw std::runtime_error("no item registered");
  GVariant* reply =
      _call(_registrations.back(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kItemInterface, name.c_str()));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string StatusNotifierWatcher::stringProperty(const std::string& name) {
  GVariant* value = property(name);
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  } else {
    gchar* printed = g_variant_print(value, FALSE);
    text = printed;
    g_free(printed);
  }
  g_variant_unref(value);
  return text;
}

std::pair<std::string, std::string> StatusNotifierWatcher::toolTip() {
  GVariant* value = property("ToolTip");
  const char* title = nullptr;
  const char* text = nullptr;
  g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
  std::pair<std::string, std::string> result{title, text};
  g_variant_unref(value);
  return result;
}

MenuNode StatusNotifierWatcher::menu() {
  return layout(0);
}

MenuNode StatusNotifierWatcher::layout(int parent) {
  std::string path = stringProperty("Menu");
  const char* none[] = {nullptr};
  GVariant* reply = _call(_registrations.back(), path, kMenuInterface, "GetLayout",
                          g_variant_new("(ii^as)", parent, -1, none));
  unsigned revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  MenuNode root = readNode(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return root;
}

bool StatusNotifierWatcher::aboutToShow(int id) {
  GVariant* reply = _call(_registrations.back(), stringProperty("Menu"), kMenuInterface,
                          "AboutToShow", g_variant_new("(i)", id));
  gboolean needUpdate = FALSE;
  g_variant_get(reply, "(b)", &needUpdate);
  g_variant_unref(reply);
  return needUpdate;
}

void StatusNotifierWatcher::sendEvent(int id, const std::string& name) {
  g_variant_unref(_call(_registrations.back(), stringProperty("Menu"), kMenuInterface, "Event",
                        g_variant_new("(isvu)", id, name.c_str(), g_variant_new_int32(0), 0u)));
}

void StatusNotifierWatcher::click(int id) {
  sendEvent(id, "clicked");
  // The menu's server hands the event to the item on a later loop turn.
  runLoopFor(std::chrono::milliseconds(50));
}

void StatusNotifierWatcher::activate() {
  g_variant_unref(_call(_registrations.back(), "/StatusNotifierItem", kItemInterface, "Activate",
                        g_variant_new("(ii)", 0, 0)));
}

bool StatusNotifierWatcher::itemOnBus() {
  GVariant* reply = _call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", g_variant_new("(s)", _registrations.back().c_str()));
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

int StatusNotifierWatcher::signalCount(const std::string& member) const {
  auto found = _signals.find(member);
  return found == _signals.end() ? 0 : found->second;
}

std::vector<int> StatusNotifierWatcher::takeLayoutUpdates() {
  return std::exchange(_layoutUpdates, {});
}

void StatusNotifierWatcher::drain() {
  // Deferred work of the item's side (the menu server's layout update) runs first; then a round
  // trip to the item: its signals sent before the answer arrive before it.
  runLoopFor(std::chrono::milliseconds(100));
  g_variant_unref(property("Id"));
  runLoopFor(std::chrono::milliseconds(50));
}

void StatusNotifierWatcher::_onMethod(GDBusConnection* bus, const char*, const char*, const char*,
                                      const char* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer self) {
  auto* watcher = static_cast<StatusNotifierWatcher*>(self);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    watcher->_registrations.emplace_back(service);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", kWatcher,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service),
                                  nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::_onProperty(GDBusConnection*, const char*, const char*,
                                             const char*, const char* name, GError**,
                                             gpointer self) {
  auto* watcher = static_cast<StatusNotifierWatcher*>(self);
  std::string_view property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& item : watcher->_registrations) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

}  // namespace zolvo::test
