#pragma once

// Programs run as the superuser through polkit's pkexec, which runs the program in its own
// place once the user has given the administrator's password.

#include <string_view>

namespace zolvo {

// pkexec's own exit codes: 126 when the password dialog was dismissed, 127 when no
// authentication agent answered or the user may not run the program.
inline bool isPkexecRefusal(int code) {
  return code == 126 || code == 127;
}

// What the user reads when pkexec refused.
inline constexpr std::string_view kNoAdminRights =
    "Не удалось получить права администратора: окно пароля закрыто или нет агента polkit (на "
    "Hyprland — hyprpolkitagent)";

}  // namespace zolvo
