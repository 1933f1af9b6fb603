#pragma once

#include <optional>

#include <gio/gio.h>
#include <sigc++/signal.h>

#include "async/completer.h"
#include "async/gio.h"
#include "ui/neu.h"

namespace zolvo::ui {

// The desktop's light or dark preference: the settings portal's "color-scheme" when a portal
// answers with one, otherwise GTK's gtk-application-prefer-dark-theme setting. Follows both.
class SystemColorScheme {
 public:
  SystemColorScheme();
  SystemColorScheme(const SystemColorScheme&) = delete;
  SystemColorScheme& operator=(const SystemColorScheme&) = delete;
  ~SystemColorScheme();

  Brightness brightness() const;
  // Emitted when brightness() changes.
  sigc::signal<void()>& signalChanged() { return _changed; }
  // Completes once the portal has answered or is known to be absent.
  auto whenSettled() const { return _settled.wait(); }

 private:
  void _onBus(GDBusConnection* bus);
  static void _onRead(GObject* source, GAsyncResult* result, gpointer self);
  static void _onSettingChanged(GDBusConnection* bus, const char* sender, const char* path,
                                const char* interface, const char* signal, GVariant* parameters,
                                gpointer self);
  void _read(const char* method);
  void _setPortalValue(GVariant* value);
  void _settle();
  void _update();
  bool _gtkPrefersDark() const;

  GCancellable* _cancellable;
  GDBusConnection* _bus = nullptr;
  guint _subscription = 0;
  gulong _gtkSettingHandler = 0;
  // Light or dark as the portal says; empty while it has no preference or does not answer.
  std::optional<Brightness> _portal;
  Brightness _current = Brightness::light;
  bool _triedReadOne = false;
  sigc::signal<void()> _changed;
  async::Completer<void> _settled;
  async::BusLookup _busLookup;
};

}  // namespace zolvo::ui
