#include "support/notification_server.h"

#include "support/run_task.h"

namespace zolvo::test {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* serverInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// The reason "closed by a call to CloseNotification".
constexpr std::uint32_t kClosedByCall = 3;

}  // namespace

NotificationServer::NotificationServer(bool answers)
    : _answers(answers), _peer(busAddress(G_BUS_TYPE_SESSION)) {
  static const GDBusInterfaceVTable vtable = {_onMethod, nullptr, nullptr, {}};
  _objectId =
      g_dbus_connection_register_object(_peer.connection(), "/org/freedesktop/Notifications",
                                        serverInfo(), &vtable, this, nullptr, nullptr);
  _peer.own(kName);
}

NotificationServer::~NotificationServer() {
  for (GDBusMethodInvocation* invocation : _unanswered) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "server gone");
  }
  g_dbus_connection_unregister_object(_peer.connection(), _objectId);
}

bool NotificationServer::waitForReceived(std::size_t count) {
  return runLoopUntil([&] { return _received.size() >= count; });
}

std::vector<std::string> NotificationServer::onScreen() const {
  std::vector<std::string> shown;
  for (const auto& [id, notice] : _shown) shown.push_back(notice.text());
  return shown;
}

void NotificationServer::_onMethod(GDBusConnection*, const char*, const char*, const char*,
                                   const char* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer self) {
  auto* server = static_cast<NotificationServer*>(self);
  GVariant* answer = server->_answer(method, parameters);
  if (server->_answers) {
    g_dbus_method_invocation_return_value(invocation, answer);
  } else {
    g_variant_unref(g_variant_ref_sink(answer));
    server->_unanswered.push_back(invocation);
  }
}

GVariant* NotificationServer::_answer(const std::string& method, GVariant* parameters) {
  if (method == "Notify") {
    ReceivedNotice notice;
    notice.arrived = std::chrono::steady_clock::now();
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app, &notice.replacesId, &icon, &summary,
                  &body, nullptr, &hints, nullptr);
    notice.appName = app;
    notice.icon = icon;
    notice.summary = summary;
    notice.body = body;
    const char* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) notice.desktopEntry = entry;
    g_variant_unref(hints);
    // A notification server gives a replaced notification its old id back.
    notice.id = notice.replacesId != 0 ? notice.replacesId : ++_lastId;
    _received.push_back(notice);
    _shown[notice.id] = notice;
    return g_variant_new("(u)", notice.id);
  }
  if (method == "CloseNotification") {
    std::uint32_t id = 0;
    g_variant_get(parameters, "(u)", &id);
    _closed.push_back(id);
    if (_shown.erase(id) > 0) {
      g_dbus_connection_emit_signal(_peer.connection(), nullptr, "/org/freedesktop/Notifications",
                                    kName, "NotificationClosed",
                                    g_variant_new("(uu)", id, kClosedByCall), nullptr);
    }
    return g_variant_new("()");
  }
  if (method == "GetServerInformation") {
    return g_variant_new("(ssss)", "test", "zolvo", "1", "1.2");
  }
  const char* capabilities[] = {"body", nullptr};
  return g_variant_new("(^as)", capabilities);
}

}  // namespace zolvo::test
