#pragma once

// What the window knows of the tray: whether one is up, and that it can take the window in.
// The tray itself talks D-Bus elsewhere; until it has put its icon up, ready() holds nothing.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zolvo {

// A value that tells its listeners when it changes.
template <class T>
class ObservableValue {
 public:
  using Listener = std::function<void()>;
  using ListenerId = std::uint64_t;

  explicit ObservableValue(T value = {}) : _value(std::move(value)) {}
  ObservableValue(const ObservableValue&) = delete;
  ObservableValue& operator=(const ObservableValue&) = delete;

  const T& value() const { return _value; }
  void set(T value) {
    if (value == _value) return;
    _value = std::move(value);
    // A listener may add or remove listeners while it runs.
    auto listeners = _listeners;
    for (const auto& [id, listener] : listeners) listener();
  }

  ListenerId addListener(Listener listener) {
    _listeners.emplace_back(_next, std::move(listener));
    return _next++;
  }
  void removeListener(ListenerId id) {
    std::erase_if(_listeners, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  T _value;
  std::vector<std::pair<ListenerId, Listener>> _listeners;
  ListenerId _next = 1;
};

class DesktopTray {
 public:
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  // The live tray, or nullptr: empty until a tray has put its icon up, and again after quit.
  static ObservableValue<DesktopTray*>& ready() {
    static auto* value = new ObservableValue<DesktopTray*>(nullptr);
    return *value;
  }

  // Hides the window; the program keeps running in the tray.
  virtual void hideToTray() = 0;

 protected:
  DesktopTray() = default;
  ~DesktopTray() = default;
};

}  // namespace zolvo
