#pragma once

// The events of the system after which a tunnel may be dead: the system woke from sleep
// (logind's PrepareForSleep(false) on the system bus) and the network changed (GIO's network
// monitor sees every change of the routes). The network counts as back when the main routing
// table has a default route again: the tunnels' own routes live elsewhere or are narrower, so
// their coming and going is never taken for the network's return.

#include <functional>
#include <string>

#include <gio/gio.h>

#include "async/gio.h"

namespace zolvo {

enum class ConnectionEvent {
  resumed,
  networkChanged,
  networkReturned,  // the main routing table has a default route again
};

// Whether the main routing table holds a usable default route (IPv4 or IPv6).
bool hasDefaultRoute();

class ConnectionEvents {
 public:
  using Listener = std::function<void(ConnectionEvent)>;

  // Listens from now on; a missing system bus only costs the resume events.
  explicit ConnectionEvents(Listener listener);
  ConnectionEvents(const ConnectionEvents&) = delete;
  ConnectionEvents& operator=(const ConnectionEvents&) = delete;
  ~ConnectionEvents();

 private:
  void _onBus(GDBusConnection* bus, const GError* error);
  static void _onSleep(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar*, GVariant* parameters, gpointer self);
  static void _onNetwork(GNetworkMonitor*, gboolean available, gpointer self);

  Listener _listener;
  GDBusConnection* _systemBus = nullptr;
  guint _sleepSubscription = 0;
  guint _logindWatch = 0;
  // The unique name that owns logind's name now; empty while nobody does.
  std::string _logind;
  GNetworkMonitor* _monitor = nullptr;
  gulong _networkHandler = 0;
  bool _routed = true;
  async::BusLookup _busLookup;
};

}  // namespace zolvo
