#include "tray/dbus_menu.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace zolvo::tray {

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// In a dbusmenu label one "_" marks the access key and is not shown; "__" shows one.
std::string escapeLabel(std::string_view label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    if (c == '_') escaped += '_';
    escaped += c;
  }
  return escaped;
}

std::vector<std::string> strings(GVariant* array) {
  std::vector<std::string> result;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) result.emplace_back(text);
  return result;
}

std::vector<int> ids(GVariant* array) {
  std::vector<int> result;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 id = 0;
  while (g_variant_iter_next(&iter, "i", &id)) result.push_back(id);
  return result;
}

GVariant* idArray(const std::vector<int>& values) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  for (int value : values) g_variant_builder_add(&builder, "i", value);
  return g_variant_builder_end(&builder);
}

void returnUnknown(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu entry %d", id);
}

}  // namespace

DbusMenu::DbusMenu(GDBusConnection* bus, const char* path)
    : _bus(G_DBUS_CONNECTION(g_object_ref(bus))), _path(path) {
  _nodes[0].entry.kind = MenuItemKind::submenu;
  _nodes[0].made = true;
  static const GDBusInterfaceVTable vtable = {_onMethod, _onGetProperty, nullptr, {}};
  _objectId = g_dbus_connection_register_object(_bus.get(), path, interfaceInfo(), &vtable, this,
                                                nullptr, nullptr);
}

DbusMenu::~DbusMenu() {
  if (_objectId != 0) g_dbus_connection_unregister_object(_bus.get(), _objectId);
}

void DbusMenu::set(std::vector<MenuEntry> entries) {
  Changes changes;
  _setChildren(0, std::move(entries), changes);
  _send(changes);
}

void DbusMenu::_setChildren(int parent, std::vector<MenuEntry> entries, Changes& changes) {
  std::vector<int>& children = _nodes.at(parent).children;
  bool same = children.size() == entries.size();
  for (std::size_t i = 0; same && i < entries.size(); ++i) {
    same = _nodes.at(children[i]).entry.kind == entries[i].kind;
  }
  if (same) {
    // Copied: an update may make a submenu, which adds nodes.
    const std::vector<int> kept = children;
    for (std::size_t i = 0; i < kept.size(); ++i) _update(kept[i], std::move(entries[i]), changes);
    return;
  }
  const std::vector<int> dropped = std::exchange(children, {});
  for (int id : dropped) _drop(id);
  std::vector<int> added;
  added.reserve(entries.size());
  for (MenuEntry& entry : entries) added.push_back(_add(std::move(entry)));
  _nodes.at(parent).children = std::move(added);
  changes.layouts.push_back(parent);
}

void DbusMenu::_update(int id, MenuEntry entry, Changes& changes) {
  Node& node = _nodes.at(id);
  MenuEntry& held = node.entry;
  if (held.label != entry.label || held.enabled != entry.enabled || held.checked != entry.checked) {
    changes.properties.push_back(id);
  }
  bool remake = held.kind == MenuItemKind::submenu && node.made && held.key != entry.key;
  held = std::move(entry);
  if (remake) {
    std::vector<MenuEntry> children = held.entries ? held.entries() : std::vector<MenuEntry>{};
    _setChildren(id, std::move(children), changes);
  }
}

int DbusMenu::_add(MenuEntry entry) {
  int id = _nextId++;
  _nodes[id].entry = std::move(entry);
  return id;
}

void DbusMenu::_drop(int id) {
  auto found = _nodes.find(id);
  for (int child : found->second.children) _drop(child);
  _nodes.erase(found);
}

bool DbusMenu::_make(int id) {
  Node& node = _nodes.at(id);
  if (node.entry.kind != MenuItemKind::submenu || node.made) return false;
  node.made = true;
  std::vector<MenuEntry> entries =
      node.entry.entries ? node.entry.entries() : std::vector<MenuEntry>{};
  std::vector<int> added;
  added.reserve(entries.size());
  for (MenuEntry& entry : entries) added.push_back(_add(std::move(entry)));
  _nodes.at(id).children = std::move(added);
  return true;
}

void DbusMenu::_send(const Changes& changes) {
  if (!changes.layouts.empty()) ++_revision;
  // A list made anew carries its entries' properties; the host reads it again whole.
  for (int parent : changes.layouts) {
    // Gone with a list made anew above it.
    if (!_nodes.contains(parent)) continue;
    g_dbus_connection_emit_signal(_bus.get(), nullptr, _path.c_str(), kInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", _revision, parent), nullptr);
  }
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  bool any = false;
  for (int id : changes.properties) {
    // Gone with a list made anew since.
    if (!_nodes.contains(id)) continue;
    g_variant_builder_add(&updated, "(i@a{sv})", id, _properties(id, {}));
    any = true;
  }
  if (!any) {
    g_variant_builder_clear(&updated);
    return;
  }
  g_dbus_connection_emit_signal(
      _bus.get(), nullptr, _path.c_str(), kInterface, "ItemsPropertiesUpdated",
      g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                    g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
      nullptr);
}

const DbusMenu::Node* DbusMenu::_find(int id) const {
  auto found = _nodes.find(id);
  return found == _nodes.end() ? nullptr : &found->second;
}

GVariant* DbusMenu::_properties(int id, const std::vector<std::string>& names) const {
  const Node& node = _nodes.at(id);
  const MenuEntry& entry = node.entry;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (names.empty() || std::find(names.begin(), names.end(), name) != names.end()) {
      g_variant_builder_add(&builder, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (entry.kind == MenuItemKind::separator) {
    add("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&builder);
  }
  if (id != 0) {
    add("label", g_variant_new_take_string(g_strdup(escapeLabel(entry.label).c_str())));
    add("enabled", g_variant_new_boolean(entry.enabled));
  }
  if (entry.kind == MenuItemKind::checkbox) {
    add("toggle-type", g_variant_new_string("checkmark"));
    add("toggle-state", g_variant_new_int32(entry.checked ? 1 : 0));
  } else if (entry.kind == MenuItemKind::submenu) {
    add("children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&builder);
}

GVariant* DbusMenu::_layout(int id, int depth, const std::vector<std::string>& names) const {
  const Node& node = _nodes.at(id);
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (int child : node.children) {
      g_variant_builder_add(&children, "v", _layout(child, depth < 0 ? depth : depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, _properties(id, names),
                       g_variant_builder_end(&children));
}

std::function<void()> DbusMenu::_clicked(int id, std::string_view event) const {
  const Node* node = _find(id);
  if (node == nullptr || event != "clicked" || !node->entry.enabled) {
    return nullptr;
  }
  return node->entry.onClick;
}

void DbusMenu::_onMethod(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self) {
  auto* menu = static_cast<DbusMenu*>(self);
  std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* namesArray = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &namesArray);
    std::vector<std::string> names = strings(namesArray);
    g_variant_unref(namesArray);
    if (menu->_find(parent) == nullptr) return returnUnknown(invocation, parent);
    // Asked for this part: its entries are made now, and the answer carries them.
    if (menu->_make(parent)) ++menu->_revision;
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", menu->_revision, menu->_layout(parent, depth, names)));
  } else if (name == "GetGroupProperties") {
    GVariant* idsArray = nullptr;
    GVariant* namesArray = nullptr;
    g_variant_get(parameters, "(@ai@as)", &idsArray, &namesArray);
    std::vector<std::string> names = strings(namesArray);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    for (int id : ids(idsArray)) {
      if (menu->_find(id) != nullptr) {
        g_variant_builder_add(&found, "(i@a{sv})", id, menu->_properties(id, names));
      }
    }
    g_variant_unref(idsArray);
    g_variant_unref(namesArray);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (menu->_find(id) == nullptr) return returnUnknown(invocation, id);
    GVariant* all = menu->_properties(id, {property});
    GVariant* value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(g_variant_ref_sink(all));
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s", property);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event" || name == "EventGroup") {
    std::vector<std::pair<int, std::string>> events;
    gint32 id = 0;
    const char* event = nullptr;
    if (name == "Event") {
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      if (menu->_find(id) == nullptr) return returnUnknown(invocation, id);
      events.emplace_back(id, event);
    } else {
      GVariantIter* group = nullptr;
      g_variant_get(parameters, "(a(isvu))", &group);
      while (g_variant_iter_next(group, "(i&svu)", &id, &event, nullptr, nullptr)) {
        events.emplace_back(id, event);
      }
      g_variant_iter_free(group);
    }
    std::vector<int> unknown;
    std::vector<int> made;
    std::vector<std::function<void()>> actions;
    for (const auto& [target, what] : events) {
      if (menu->_find(target) == nullptr) {
        unknown.push_back(target);
      } else if (auto action = menu->_clicked(target, what)) {
        actions.push_back(std::move(action));
      } else if (what == "opened" && menu->_make(target)) {
        // Some hosts tell an opened submenu only by this event.
        made.push_back(target);
      }
    }
    // Answered first: an action may replace the menu, or end it.
    g_dbus_method_invocation_return_value(
        invocation, name == "Event" ? nullptr : g_variant_new("(@ai)", idArray(unknown)));
    menu->_send(Changes{.properties = {}, .layouts = made});
    for (auto& action : actions) action();
  } else if (name == "AboutToShow" || name == "AboutToShowGroup") {
    std::vector<int> asked;
    if (name == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      if (menu->_find(id) == nullptr) return returnUnknown(invocation, id);
      asked.push_back(id);
    } else {
      GVariant* idsArray = nullptr;
      g_variant_get(parameters, "(@ai)", &idsArray);
      asked = ids(idsArray);
      g_variant_unref(idsArray);
    }
    std::vector<int> made;
    std::vector<int> unknown;
    for (int id : asked) {
      if (menu->_find(id) == nullptr) {
        unknown.push_back(id);
      } else if (menu->_make(id)) {
        made.push_back(id);
      }
    }
    if (name == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", !made.empty()));
    } else {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", idArray(made), idArray(unknown)));
    }
    // Hosts that do not wait for the answer (libdbusmenu's, with no callback) follow the signal.
    menu->_send(Changes{.properties = {}, .layouts = made});
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* DbusMenu::_onGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError**, gpointer) {
  std::string_view property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace zolvo::tray
