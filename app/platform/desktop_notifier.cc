#include "platform/desktop_notifier.h"

#include "platform/paths.h"

namespace zolvo {

namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Zolvo VPN";
// "normal"
constexpr guchar kUrgency = 1;

bool cancelled(GError* error) {
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
  g_error_free(error);
  return true;
}

GVariant* notifyParameters(const Notice& notice, std::uint32_t replaces) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  // The server finds the program's name and icon through its desktop entry.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(paths::kAppId));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kUrgency));
  const char* noActions[] = {nullptr};
  return g_variant_new("(susss^as@a{sv}i)", kAppName, replaces, paths::kAppId,
                       notice.summary.c_str(), notice.body.c_str(), noActions,
                       g_variant_builder_end(&hints), -1);
}

}  // namespace

DesktopNotifier::DesktopNotifier()
    : _cancellable(g_cancellable_new()),
      _busLookup(G_BUS_TYPE_SESSION,
                 [this](GDBusConnection* bus, const GError* error) { _onBus(bus, error); }) {}

DesktopNotifier::~DesktopNotifier() {
  g_cancellable_cancel(_cancellable);
  g_object_unref(_cancellable);
  if (_bus) g_object_unref(_bus);
}

void DesktopNotifier::show(Notice notice) {
  _wanted.emplace(std::move(notice));
  _next();
}

void DesktopNotifier::withdraw() {
  _wanted.emplace(std::nullopt);
  _next();
}

void DesktopNotifier::_next() {
  if (_busy || !_wanted) return;
  const std::optional<Notice> wanted = std::move(*_wanted);
  _wanted.reset();
  // No session bus: nothing is ever delivered.
  if (!_bus) return;
  const int limit = static_cast<int>(callLimit.count());
  if (wanted) {
    g_dbus_connection_call(_bus, kServer, kPath, kServer, "Notify",
                           notifyParameters(*wanted, _shownId), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, limit, _cancellable, &DesktopNotifier::_onAnswer,
                           this);
  } else {
    if (_shownId == 0) return;
    g_dbus_connection_call(_bus, kServer, kPath, kServer, "CloseNotification",
                           g_variant_new("(u)", _shownId), nullptr, G_DBUS_CALL_FLAGS_NONE, limit,
                           _cancellable, &DesktopNotifier::_onAnswer, this);
    _shownId = 0;
  }
  _busy = true;
}

void DesktopNotifier::_failed(const char* what, const GError* error) {
  // Once loudly; a desktop without a server would otherwise say so on every notice.
  if (!_complained) {
    g_message("%s: %s", what, error->message);
  } else {
    g_debug("%s: %s", what, error->message);
  }
  _complained = true;
}

void DesktopNotifier::_onBus(GDBusConnection* bus, const GError* error) {
  _busy = false;
  if (!bus) _failed("no session bus, no desktop notifications", error);
  _bus = bus;
  _next();
}

void DesktopNotifier::_onAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!answer && cancelled(error)) return;
  auto* self = static_cast<DesktopNotifier*>(data);
  self->_busy = false;
  if (!answer) {
    self->_failed("desktop notification not delivered", error);
    g_error_free(error);
  } else {
    if (g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)"))) {
      g_variant_get(answer, "(u)", &self->_shownId);
    }
    g_variant_unref(answer);
  }
  self->_next();
}

}  // namespace zolvo
