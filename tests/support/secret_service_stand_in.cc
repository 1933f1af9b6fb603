#include "support/secret_service_stand_in.h"

#include <libsecret/secret.h>

#include <stdexcept>

#include "support/run_task.h"

namespace zolvo::test {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
// libsecret stores into the default collection through its alias path.
constexpr const char* kDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";

enum Interface { kService, kCollection, kItem, kPrompt };

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/></method>
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg type="o" direction="out"/></method>
    <method name="GetSecret"><arg type="o" direction="in"/><arg type="(oayays)" direction="out"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interfaceInfo(int interface) {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[interface];
}

GVariant* paths(const std::vector<std::string>& list) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
  for (const auto& path : list) g_variant_builder_add(&builder, "o", path.c_str());
  return g_variant_builder_end(&builder);
}

// A secret in a plain session: no parameters, the value as bytes.
GVariant* plainSecret(const std::string& session, const std::string& value) {
  return g_variant_new(
      "(o@ay@ays)", session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1), "text/plain");
}

std::map<std::string, std::string> attributesOf(GVariant* dictionary) {
  std::map<std::string, std::string> attributes;
  GVariantIter iter;
  g_variant_iter_init(&iter, dictionary);
  const char* key = nullptr;
  const char* value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) attributes[key] = value;
  return attributes;
}

}  // namespace

SecretServiceStandIn::SecretServiceStandIn(Storing storing)
    : _storing(storing), _peer(busAddress(G_BUS_TYPE_SESSION)) {
  _register(kServicePath, kService);
  _register(kCollectionPath, kCollection);
  _register(kDefaultAliasPath, kCollection);
  _peer.own(kName);
}

SecretServiceStandIn::~SecretServiceStandIn() {
  // A dialog nobody answered is closed, as a keyring that goes away does.
  while (!_prompts.empty()) answerPrompt(false);
  // libsecret keeps one service per process, with a session of this stand-in's.
  secret_service_disconnect();
  for (unsigned id : _objects) g_dbus_connection_unregister_object(_peer.connection(), id);
}

std::optional<std::string> SecretServiceStandIn::secret() const {
  if (_items.empty()) return std::nullopt;
  return _items.begin()->second.secret;
}

void SecretServiceStandIn::answerPrompt(bool accept) {
  if (_prompts.empty()) throw std::logic_error("no prompt is waiting");
  Pending pending = std::move(_prompts.front());
  _prompts.erase(_prompts.begin());
  GVariant* result =
      g_variant_new_object_path(accept ? _store(std::move(pending.item)).c_str() : "/");
  g_dbus_connection_emit_signal(_peer.connection(), nullptr, pending.path.c_str(),
                                "org.freedesktop.Secret.Prompt", "Completed",
                                g_variant_new("(bv)", !accept, result), nullptr);
  g_dbus_connection_flush_sync(_peer.connection(), nullptr, nullptr);
}

void SecretServiceStandIn::_register(const std::string& path, int interface) {
  static const GDBusInterfaceVTable vtable = {_onMethod, _onProperty, nullptr, {}};
  GError* error = nullptr;
  unsigned id = g_dbus_connection_register_object(
      _peer.connection(), path.c_str(), interfaceInfo(interface), &vtable, this, nullptr, &error);
  if (id == 0) throw std::runtime_error(error->message);
  _objects.push_back(id);
}

std::vector<std::string> SecretServiceStandIn::_matching(GVariant* attributes) const {
  const auto wanted = attributesOf(attributes);
  std::vector<std::string> found;
  for (const auto& [path, item] : _items) {
    bool all = true;
    for (const auto& [key, value] : wanted) {
      auto it = item.attributes.find(key);
      all = all && it != item.attributes.end() && it->second == value;
    }
    if (all) found.push_back(path);
  }
  return found;
}

std::string SecretServiceStandIn::_store(Item item) {
  // Replaces an item with the same attributes.
  for (auto& [path, existing] : _items) {
    if (existing.attributes == item.attributes) {
      existing = std::move(item);
      return path;
    }
  }
  std::string path = std::string(kCollectionPath) + "/" + std::to_string(++_lastItem);
  _register(path, kItem);
  _items[path] = std::move(item);
  return path;
}

void SecretServiceStandIn::_onMethod(GDBusConnection*, const char*, const char* path,
                                     const char* interface, const char* method,
                                     GVariant* parameters, GDBusMethodInvocation* invocation,
                                     gpointer self) {
  auto* service = static_cast<SecretServiceStandIn*>(self);
  const std::string name = method;
  const std::string on = interface;
  auto reply = [&](GVariant* value) { g_dbus_method_invocation_return_value(invocation, value); };
  if (name == "OpenSession") {
    const char* algorithm = nullptr;
    g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
    if (std::string(algorithm) != "plain") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.NotSupported", "only plain sessions");
      return;
    }
    std::string session =
        "/org/freedesktop/secrets/session/s" + std::to_string(++service->_sessions);
    reply(g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
  } else if (name == "SearchItems") {
    GVariant* attributes = g_variant_get_child_value(parameters, 0);
    auto found = service->_matching(attributes);
    g_variant_unref(attributes);
    if (on == "org.freedesktop.Secret.Service") {
      reply(g_variant_new("(@ao@ao)", paths(found), paths({})));
    } else {
      reply(g_variant_new("(@ao)", paths(found)));
    }
  } else if (name == "Unlock") {
    GVariant* objects = g_variant_get_child_value(parameters, 0);
    reply(g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
  } else if (name == "GetSecrets") {
    const char* session = nullptr;
    GVariantIter* items = nullptr;
    g_variant_get(parameters, "(ao&o)", &items, &session);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{o(oayays)}"));
    const char* item = nullptr;
    while (g_variant_iter_next(items, "&o", &item)) {
      auto it = service->_items.find(item);
      if (it == service->_items.end()) continue;
      g_variant_builder_add(&builder, "{o@(oayays)}", item,
                            plainSecret(session, it->second.secret));
    }
    g_variant_iter_free(items);
    reply(g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&builder)));
  } else if (name == "ReadAlias") {
    reply(g_variant_new("(o)", kCollectionPath));
  } else if (name == "CreateItem") {
    GVariant* properties = nullptr;
    GVariant* secret = nullptr;
    g_variant_get(parameters, "(@a{sv}@(oayays)b)", &properties, &secret, nullptr);
    Item item;
    if (GVariant* attributes = g_variant_lookup_value(
            properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
      item.attributes = attributesOf(attributes);
      g_variant_unref(attributes);
    }
    GVariant* value = g_variant_get_child_value(secret, 2);
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
    item.secret.assign(bytes, size);
    g_variant_unref(value);
    g_variant_unref(secret);
    g_variant_unref(properties);
    switch (service->_storing) {
      case Storing::answers:
        reply(g_variant_new("(oo)", service->_store(std::move(item)).c_str(), "/"));
        break;
      case Storing::asks: {
        std::string prompt =
            "/org/freedesktop/secrets/prompt/p" + std::to_string(++service->_lastPrompt);
        service->_register(prompt, kPrompt);
        service->_prompts.push_back({prompt, std::move(item)});
        reply(g_variant_new("(oo)", "/", prompt.c_str()));
        break;
      }
      case Storing::refuses:
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.Secret.Error.IsLocked", "the collection is locked");
        break;
    }
  } else if (name == "Delete") {
    service->_items.erase(path);
    reply(g_variant_new("(o)", "/"));
  } else if (name == "GetSecret") {
    const char* session = nullptr;
    g_variant_get(parameters, "(&o)", &session);
    reply(g_variant_new("(@(oayays))", plainSecret(session, service->_items[path].secret)));
  } else {
    // Prompt, Dismiss: the dialog is shown; its answer comes from answerPrompt().
    reply(nullptr);
  }
}

GVariant* SecretServiceStandIn::_onProperty(GDBusConnection*, const char*, const char* path,
                                            const char*, const char* property, GError**,
                                            gpointer self) {
  auto* service = static_cast<SecretServiceStandIn*>(self);
  const std::string name = property;
  if (name == "Collections") return paths({kCollectionPath});
  if (name == "Items") {
    std::vector<std::string> all;
    for (const auto& [item, _] : service->_items) all.push_back(item);
    return paths(all);
  }
  if (name == "Label") return g_variant_new_string("Login");
  if (name == "Locked") return g_variant_new_boolean(false);
  if (name == "Attributes") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : service->_items[path].attributes) {
      g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    }
    return g_variant_builder_end(&builder);
  }
  return g_variant_new_uint64(0);
}

}  // namespace zolvo::test
