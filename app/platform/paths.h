#pragma once

#include <string>

namespace zolvo::paths {

// The application id; it also names the per-user application-support directory.
inline constexpr const char* kAppId = "zolvovpn.app";

// The user's XDG data directory followed by the application id (not created here).
std::string supportDir();
// "cores" beside the running executable (async::executableDir).
std::string coresDir();

// Creates `dir` and its parents for the owner only; an existing one of the user's that others
// may enter or read is made the owner's only (not through a link). GioError when it cannot be
// made.
void ensurePrivateDirectory(const std::string& dir);

}  // namespace zolvo::paths
