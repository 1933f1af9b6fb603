#pragma once

// XFCE's panel as the tests and the benchmarks run it: one panel along the top of the screen
// holding only its status tray (a StatusNotifierWatcher and host), configured in a home of
// their own. xfconfd serves the configuration; both are started with that home's folders.

#include <string>

namespace zolvo::test {

inline constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";
inline constexpr int kXfcePanelHeight = 32;

// Whether xfce4-panel and xfconfd are installed.
bool xfcePanelInstalled();
// Writes the panel's configuration below `configHome` (the folder XDG_CONFIG_HOME names).
void writeXfcePanelConfig(const std::string& configHome);

}  // namespace zolvo::test
