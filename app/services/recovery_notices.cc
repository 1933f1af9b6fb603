#include "services/recovery_notices.h"

#include <string>

#include "models/display_text.h"

namespace zolvo {

Notice droppedNotice() {
  return Notice{"Подключение прервано", "Переподключение…"};
}

Notice endedNotice(const RecoveryOutcome& outcome, std::string_view selectionTitle) {
  if (outcome.recovered) return Notice{"Подключение восстановлено", std::string(selectionTitle)};
  return Notice{"Ошибка подключения", shownFailure(outcome.error.value_or("без описания"))};
}

RecoveryNotices::RecoveryNotices(Notifier& notifier, WindowManager& window)
    : _notifier(notifier), _window(window) {
  _listener = _window.addListener([this](WindowEvent event) {
    if (event == WindowEvent::changed && _watched()) _notifier.withdraw();
  });
}

RecoveryNotices::~RecoveryNotices() {
  _window.removeListener(_listener);
}

void RecoveryNotices::dropped() {
  _tell(droppedNotice());
}

void RecoveryNotices::ended(const RecoveryOutcome& outcome, std::string_view selectionTitle) {
  _tell(endedNotice(outcome, selectionTitle));
}

void RecoveryNotices::cancelled() {
  _notifier.withdraw();
}

bool RecoveryNotices::_watched() const {
  return _window.visible() && _window.focused();
}

void RecoveryNotices::_tell(Notice notice) {
  // The window shows the state already; a notice of this recovery still up is out of date.
  if (_watched()) {
    _notifier.withdraw();
  } else {
    _notifier.show(std::move(notice));
  }
}

}  // namespace zolvo
