#pragma once

// The gate to the programs that hold capabilities (cores/core-guard): installed setgid to the
// group kGateGroup beside them, it starts them by name for root and the group's members only,
// checking the group database at each start, so a user who was just added is let in at once.

#include <string>
#include <string_view>
#include <vector>

namespace zolvo {

inline constexpr const char* kGateGroup = "zolvo-vpn";
// The exit code of a guard that refused to start a gated program; nothing ran.
inline constexpr int kGateRefused = 77;

// Whether `program` (its name in cores/) is one the guard starts by name.
bool isGated(std::string_view program);

// `argv` as the guard in `coresDir` runs it tied to this process: a gated program named by
// the last part of argv[0] (the guard finds it in its own folder), any other by its path.
std::vector<std::string> guardedCommand(const std::string& coresDir, std::vector<std::string> argv);

// The command an administrator runs to let the user behind this process in.
std::string gateGrantCommand();
// What the user reads after a refusal: who may not, and that command.
std::string gateRefusedText();

}  // namespace zolvo
