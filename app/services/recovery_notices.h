#pragma once

// What the user is told of a recovery outside the window: that the tunnel dropped, then that
// it is back or could not come back. Only while the window is out of the user's sight (hidden,
// or shown without the focus): a user looking at the window sees the state there. A notice
// still up is taken down once the user looks at the window, and when the user's own
// disconnect, sign-out or change of server ends the recovery.

#include <string_view>

#include "platform/notifier.h"
#include "platform/window_manager.h"
#include "services/recovery.h"

namespace zolvo {

Notice droppedNotice();
Notice endedNotice(const RecoveryOutcome& outcome, std::string_view selectionTitle);

class RecoveryNotices {
 public:
  // Both outlive this object.
  RecoveryNotices(Notifier& notifier, WindowManager& window);
  RecoveryNotices(const RecoveryNotices&) = delete;
  RecoveryNotices& operator=(const RecoveryNotices&) = delete;
  ~RecoveryNotices();

  void dropped();
  void ended(const RecoveryOutcome& outcome, std::string_view selectionTitle);
  void cancelled();

 private:
  bool _watched() const;
  void _tell(Notice notice);

  Notifier& _notifier;
  WindowManager& _window;
  WindowManager::ListenerId _listener;
};

}  // namespace zolvo
