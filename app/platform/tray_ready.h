#pragma once

// What the window knows of the tray: whether one is up, and that it can take the window in.
// The tray itself talks D-Bus elsewhere; until it has put its icon up, ready() holds nothing.

#include <utility>

#include "async/listeners.h"

namespace zolvo {

// A value that tells its listeners when it changes.
template <class T>
class ObservableValue {
 public:
  using Listener = async::ListenerList::Listener;
  using ListenerId = async::ListenerList::Id;

  explicit ObservableValue(T value = {}) : _value(std::move(value)) {}
  ObservableValue(const ObservableValue&) = delete;
  ObservableValue& operator=(const ObservableValue&) = delete;

  const T& value() const { return _value; }
  void set(T value) {
    if (value == _value) return;
    _value = std::move(value);
    _listeners.notify();
  }

  ListenerId addListener(Listener listener) { return _listeners.add(std::move(listener)); }
  void removeListener(ListenerId id) { _listeners.remove(id); }

 private:
  T _value;
  async::ListenerList _listeners;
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
