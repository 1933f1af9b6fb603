#pragma once

// A notification server (org.freedesktop.Notifications) on the test's session bus, over a
// connection of its own as in a desktop's own process. It records every call and keeps what a
// desktop would have on screen.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "support/private_bus.h"

namespace zolvo::test {

struct ReceivedNotice {
  std::uint32_t id = 0;
  std::string appName;
  std::uint32_t replacesId = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::string desktopEntry;  // the hint
  std::chrono::steady_clock::time_point arrived;

  // "summary: body"
  std::string text() const { return summary + ": " + body; }
};

class NotificationServer {
 public:
  // Without `answers`, calls are taken and never answered, as by a server that hangs.
  explicit NotificationServer(bool answers = true);
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;
  ~NotificationServer();

  // Every Notify call so far, in order.
  const std::vector<ReceivedNotice>& received() const { return _received; }
  bool waitForReceived(std::size_t count);
  // The ids that CloseNotification took down, in order.
  const std::vector<std::uint32_t>& closed() const { return _closed; }
  // "summary: body" of each notification up now, in the order of their ids.
  std::vector<std::string> onScreen() const;

 private:
  static void _onMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  GVariant* _answer(const std::string& method, GVariant* parameters);

  bool _answers;
  BusPeer _peer;
  unsigned _objectId = 0;
  std::uint32_t _lastId = 0;
  std::vector<ReceivedNotice> _received;
  std::vector<std::uint32_t> _closed;
  std::map<std::uint32_t, ReceivedNotice> _shown;
  std::vector<GDBusMethodInvocation*> _unanswered;
};

}  // namespace zolvo::test
