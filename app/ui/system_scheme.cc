#include "ui/system_scheme.h"

#include <cstring>

#include <gtk/gtk.h>

namespace zolvo::ui {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr int kPortalTimeoutMs = 2000;

bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
std::optional<Brightness> schemeBrightness(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  // "Read" wraps the value in one more variant than "ReadOne".
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  std::optional<Brightness> result;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(inner);
    if (scheme == 1) result = Brightness::dark;
    if (scheme == 2) result = Brightness::light;
  }
  g_variant_unref(inner);
  return result;
}

}  // namespace

SystemColorScheme::SystemColorScheme()
    : _cancellable(g_cancellable_new()),
      _busLookup(G_BUS_TYPE_SESSION, [this](GDBusConnection* bus, const GError*) { _onBus(bus); }) {
  _gtkSettingHandler = g_signal_connect_swapped(
      gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
      G_CALLBACK(+[](SystemColorScheme* self) { self->_update(); }), this);
  _current = brightness();
}

SystemColorScheme::~SystemColorScheme() {
  g_cancellable_cancel(_cancellable);
  g_object_unref(_cancellable);
  g_signal_handler_disconnect(gtk_settings_get_default(), _gtkSettingHandler);
  if (_bus != nullptr) {
    if (_subscription != 0) g_dbus_connection_signal_unsubscribe(_bus, _subscription);
    g_object_unref(_bus);
  }
}

Brightness SystemColorScheme::brightness() const {
  if (_portal) return *_portal;
  return _gtkPrefersDark() ? Brightness::dark : Brightness::light;
}

bool SystemColorScheme::_gtkPrefersDark() const {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

void SystemColorScheme::_onBus(GDBusConnection* bus) {
  if (bus == nullptr) {
    // No session bus: only GTK's setting is there to follow.
    _settle();
    return;
  }
  _bus = bus;
  _subscription = g_dbus_connection_signal_subscribe(
      bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
      &SystemColorScheme::_onSettingChanged, this, nullptr);
  _read("ReadOne");
}

void SystemColorScheme::_read(const char* method) {
  _triedReadOne = std::strcmp(method, "ReadOne") == 0;
  g_dbus_connection_call(_bus, kPortal, kPortalPath, kSettings, method,
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, _cancellable,
                         &SystemColorScheme::_onRead, this);
}

void SystemColorScheme::_onRead(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto* self = static_cast<SystemColorScheme*>(data);
  if (reply == nullptr) {
    // Portals older than ReadOne offer only Read; any other failure means no portal answers.
    bool retry =
        self->_triedReadOne && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    if (retry) {
      self->_read("Read");
    } else {
      self->_settle();
    }
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  self->_setPortalValue(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  self->_settle();
}

void SystemColorScheme::_onSettingChanged(GDBusConnection*, const char*, const char*, const char*,
                                          const char*, GVariant* parameters, gpointer data) {
  const char* group = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &group, &key, &value);
  if (std::strcmp(group, kAppearance) == 0 && std::strcmp(key, kColorScheme) == 0) {
    static_cast<SystemColorScheme*>(data)->_setPortalValue(value);
  }
  g_variant_unref(value);
}

void SystemColorScheme::_setPortalValue(GVariant* value) {
  _portal = schemeBrightness(value);
  _update();
}

void SystemColorScheme::_update() {
  Brightness now = brightness();
  if (now == _current) return;
  _current = now;
  _changed.emit();
}

void SystemColorScheme::_settle() {
  _settled.complete();
}

}  // namespace zolvo::ui
