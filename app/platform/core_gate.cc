#include "platform/core_gate.h"

#include <glib.h>

#include "models/text.h"

namespace zolvo {

namespace {

// The same names as the guard's own list (guard/core_guard.c).
constexpr std::string_view kGated[] = {"sing-box"};

}  // namespace

bool isGated(std::string_view program) {
  for (std::string_view gated : kGated) {
    if (program == gated) return true;
  }
  return false;
}

std::string gateGrantCommand() {
  return "sudo adduser " + shellWord(g_get_user_name()) + " " + kGateGroup;
}

std::string gateRefusedText() {
  return std::string("Учётной записи «") + g_get_user_name() +
         "» не разрешено включать VPN на этом компьютере. Администратор разрешит это командой: " +
         gateGrantCommand() + " — затем подключитесь снова, выходить из системы не нужно";
}

}  // namespace zolvo
