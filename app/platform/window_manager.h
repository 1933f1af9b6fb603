#pragma once

// The program's own window as the tray (and whatever else needs it) sees it: shown, hidden,
// focused, destroyed, and a close request that can be kept from closing it. No toolkit types
// here, so code without a display can hold one too.

#include <cstdint>
#include <functional>

#include "async/task.h"

namespace zolvo {

enum class WindowEvent {
  // The desktop asked to close the window while prevent-close was on; the window stays.
  close,
  // Visibility or focus changed; read visible() and focused().
  changed,
};

class WindowManager {
 public:
  using Listener = std::function<void(WindowEvent)>;
  using ListenerId = std::uint64_t;

  WindowManager() = default;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  virtual ~WindowManager() = default;

  // Ends once the window can be managed.
  virtual async::Task<void> ensureInitialized() = 0;
  virtual ListenerId addListener(Listener listener) = 0;
  virtual void removeListener(ListenerId id) = 0;
  // On: a close request from the desktop becomes a close event and the window stays open.
  virtual async::Task<void> setPreventClose(bool on) = 0;
  // Ends once the window is on screen (or a short wait for it has passed).
  virtual async::Task<void> show() = 0;
  // Raises the window and gives it the keyboard focus, showing it first when it is hidden.
  virtual async::Task<void> focus() = 0;
  virtual async::Task<void> hide() = 0;
  virtual async::Task<void> destroy() = 0;

  // Whether the window is on screen (not hidden, not destroyed) and whether it has the focus.
  virtual bool visible() const = 0;
  virtual bool focused() const = 0;
};

}  // namespace zolvo
