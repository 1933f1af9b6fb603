#include "platform/core_gate.h"

#include <glib.h>
#include <unistd.h>

#include "guard/gated_programs.h"
#include "models/text.h"

namespace zolvo {

namespace {

// The guard's own list: both are made from the packages' capability files.
constexpr std::string_view kGated[] = {ZOLVO_GATED_PROGRAMS};

}  // namespace

bool isGated(std::string_view program) {
  for (std::string_view gated : kGated) {
    if (program == gated) return true;
  }
  return false;
}

std::vector<std::string> guardedCommand(const std::string& coresDir,
                                        std::vector<std::string> argv) {
  const std::string_view path = argv.front();
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (isGated(name)) argv.front() = std::string(name);
  argv.insert(argv.begin(), {coresDir + "/core-guard", std::to_string(getpid())});
  return argv;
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
