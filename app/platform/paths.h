#pragma once

#include <string>

namespace zolvo::paths {

// The application id; it also names the per-user application-support directory.
inline constexpr const char* kAppId = "zolvovpn.app";

// The user's XDG data directory followed by the application id (not created here).
std::string supportDir();
// "cores" beside the running executable (async::executableDir).
std::string coresDir();

}  // namespace zolvo::paths
