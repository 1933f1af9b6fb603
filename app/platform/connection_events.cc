#include "platform/connection_events.h"

#include <sstream>
#include <string>

namespace zolvo {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;

std::string readProc(const char* path) {
  gchar* contents = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, nullptr)) return {};
  std::string text(contents);
  g_free(contents);
  return text;
}

// "Iface Destination Gateway Flags RefCnt Use Metric Mask ..." under a heading line.
bool ipv4Default() {
  std::istringstream lines(readProc("/proc/net/route"));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refs, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) {
      continue;
    }
    const unsigned bits = std::stoul(flags, nullptr, 16);
    if (destination == "00000000" && mask == "00000000" && (bits & kRouteUp)) return true;
  }
  return false;
}

// "dest plen src splen nexthop metric refs use flags iface"; the kernel's unreachable default
// on "lo" is no route.
bool ipv6Default() {
  std::istringstream lines(readProc("/proc/net/ipv6_route"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, length, source, sourceLength, hop, metric, refs, use, flags, iface;
    if (!(fields >> destination >> length >> source >> sourceLength >> hop >> metric >> refs >>
          use >> flags >> iface)) {
      continue;
    }
    const unsigned bits = std::stoul(flags, nullptr, 16);
    if (destination == std::string(32, '0') && length == "00" && iface != "lo" &&
        (bits & kRouteUp) && !(bits & kRouteReject)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool hasDefaultRoute() {
  return ipv4Default() || ipv6Default();
}

ConnectionEvents::ConnectionEvents(Listener listener)
    : _listener(std::move(listener)),
      _busLookup(G_BUS_TYPE_SYSTEM,
                 [this](GDBusConnection* bus, const GError* error) { _onBus(bus, error); }) {
  _monitor = G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()));
  _routed = hasDefaultRoute();
  _networkHandler = g_signal_connect(_monitor, "network-changed",
                                     G_CALLBACK(&ConnectionEvents::_onNetwork), this);
}

ConnectionEvents::~ConnectionEvents() {
  if (_systemBus) {
    g_bus_unwatch_name(_logindWatch);
    g_dbus_connection_signal_unsubscribe(_systemBus, _sleepSubscription);
    g_object_unref(_systemBus);
  }
  g_signal_handler_disconnect(_monitor, _networkHandler);
  g_object_unref(_monitor);
}

void ConnectionEvents::_onBus(GDBusConnection* bus, const GError* error) {
  if (!bus) {
    g_message("no system bus, resume from sleep goes unseen: %s", error->message);
    return;
  }
  _systemBus = bus;
  // Only logind itself may tell of a resume. The bus filters the broadcasts by the name, but
  // a signal sent to this connection alone passes any filter, and older GLib versions let it
  // through to a subscription by name: the sender is compared with the name's owner here.
  _logindWatch = g_bus_watch_name_on_connection(
      bus, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer events) {
        static_cast<ConnectionEvents*>(events)->_logind = owner;
      },
      +[](GDBusConnection*, const gchar*, gpointer events) {
        static_cast<ConnectionEvents*>(events)->_logind.clear();
      },
      this, nullptr);
  _sleepSubscription = g_dbus_connection_signal_subscribe(
      bus, kLogind, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &ConnectionEvents::_onSleep, this, nullptr);
}

void ConnectionEvents::_onSleep(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<ConnectionEvents*>(data);
  if (sender == nullptr || self->_logind != sender) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (!sleeping) self->_listener(ConnectionEvent::resumed);
}

void ConnectionEvents::_onNetwork(GNetworkMonitor*, gboolean, gpointer data) {
  auto* self = static_cast<ConnectionEvents*>(data);
  const bool routed = hasDefaultRoute();
  const bool returned = routed && !self->_routed;
  self->_routed = routed;
  self->_listener(returned ? ConnectionEvent::networkReturned : ConnectionEvent::networkChanged);
}

}  // namespace zolvo
