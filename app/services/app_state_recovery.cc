// What the state does with a recovery: shows its status, and reports each one once it ends.
#include <glib.h>

#include "services/app_state.h"
#include "services/recovery_notices.h"

namespace zolvo {

namespace {

std::string_view afterWhat(RecoveryTrigger trigger) {
  switch (trigger) {
    case RecoveryTrigger::resume:
      return "после пробуждения системы";
    case RecoveryTrigger::network:
      return "после смены сети";
    case RecoveryTrigger::programExit:
      break;
  }
  return "после завершения программы";
}

}  // namespace

std::string recoveryReportMessage(const RecoveryOutcome& outcome, std::string_view selectionTitle) {
  const std::string course = std::string(afterWhat(outcome.trigger)) + " (" + outcome.cause +
                             "), попыток: " + std::to_string(outcome.attempts) + ", за " +
                             std::to_string(outcome.took.count() / 1000) + " с";
  if (outcome.recovered) {
    return "Подключение восстановлено (" + std::string(selectionTitle) + ") " + course;
  }
  return "Ошибка подключения (" + std::string(selectionTitle) +
         "): " + outcome.error.value_or("без описания") + " · не восстановлено " + course;
}

Recovery::Hooks AppState::_recoveryHooks() {
  return Recovery::Hooks{
      .show =
          [this](const VpnStatus& shown) {
            status = shown;
            notify();
          },
      .dropped =
          [this](RecoveryTrigger, const std::string& cause) {
            g_message("tunnel dropped, recovering: %s", cause.c_str());
            if (_recoveryNotices) _recoveryNotices->dropped();
          },
      .ended = [this](const RecoveryOutcome& outcome) { _onRecoveryEnded(outcome); },
      .cancelled =
          [this] {
            if (_recoveryNotices) _recoveryNotices->cancelled();
          },
  };
}

void AppState::tellRecoveries(Notifier& notifier, WindowManager& window) {
  _recoveryNotices = std::make_unique<RecoveryNotices>(notifier, window);
}

void AppState::_onRecoveryEnded(const RecoveryOutcome& outcome) {
  if (_recoveryNotices) _recoveryNotices->ended(outcome, selectionTitle());
  auto send = [](AppState* self, std::string message, bool error) -> async::Task<void> {
    co_await self->_reportDiagnosis(std::move(message), error);
  };
  _startBackground(send(this, recoveryReportMessage(outcome, selectionTitle()), !outcome.recovered),
                   "recovery report");
}

}  // namespace zolvo
