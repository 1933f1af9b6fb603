#pragma once

// What the root view and the screens share: a screen is a long-lived widget tree that re-reads
// the application state on every notification, and the navigation stack it can be pushed on.

#include <memory>

#include <gtkmm/box.h>

#include "ui/css.h"

namespace zolvo {

class AppState;

class Screen : public Gtk::Box {
 public:
  Screen() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) { ui::measureAgainOnceAllocated(*this); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Brings the widgets in line with the state; called after every notification.
  virtual void update() = 0;
  // True while back navigation (the back keys, Escape and Alt+Left) may not leave the screen.
  virtual bool refusesBack() const { return false; }
};

// The stack of screens above the first one.
class Navigator {
 public:
  // Slides `screen` in from the right above the current one.
  virtual void push(std::unique_ptr<Screen> screen) = 0;
  // Slides the top screen out to the right; the first screen is never popped.
  virtual void pop() = 0;
  // True while `screen` is the one on view: not yet left, and nothing pushed above it.
  virtual bool showing(const Screen& screen) const = 0;

 protected:
  ~Navigator() = default;
};

// The screens that the home screen opens.
enum class Destination { servers, routing, password, update };

// The screen for `destination`, or nullptr while the client has no such screen yet.
std::unique_ptr<Screen> screenFor(Destination destination, AppState& state, Navigator& navigator);

}  // namespace zolvo
