#pragma once

// Desktop notifications through the notification server on the session bus
// (org.freedesktop.Notifications). Calls go out one at a time and in order, so a notice
// replaces the one before even while that one's id is still on its way; of the requests that
// wait meanwhile only the last counts. Every call has a time limit: a desktop without a
// notification server, or with one that does not answer, costs a line in the log and nothing
// else.

#include <chrono>
#include <cstdint>
#include <optional>

#include <gio/gio.h>

#include "async/gio.h"
#include "platform/notifier.h"

namespace zolvo {

class DesktopNotifier final : public Notifier {
 public:
  DesktopNotifier();
  ~DesktopNotifier() override;

  void show(Notice notice) override;
  void withdraw() override;

  // How long one call waits for the server's answer; tests shorten it.
  std::chrono::milliseconds callLimit = std::chrono::seconds(5);
  // Nothing is on its way to the server and nothing waits to go: every notice asked for so
  // far has been delivered, or given up.
  bool idle() const { return !_busy && !_wanted; }

 private:
  void _next();
  void _failed(const char* what, const GError* error);
  void _onBus(GDBusConnection* bus, const GError* error);
  static void _onAnswer(GObject* source, GAsyncResult* result, gpointer self);

  GCancellable* _cancellable;
  GDBusConnection* _bus = nullptr;
  // The bus or a call's answer is on its way.
  bool _busy = true;
  // What comes next: a notice to show, or (an empty one) taking the shown one down.
  std::optional<std::optional<Notice>> _wanted;
  std::uint32_t _shownId = 0;
  bool _complained = false;
  async::BusLookup _busLookup;
};

}  // namespace zolvo
