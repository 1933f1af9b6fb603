#pragma once

// The desktop for UI tests: a private X server (Xvfb, on a display it picks itself) and a
// private session bus (tests/dbus/session.conf), started before the first test of the process
// and ended after the last; children of the test inherit both. Plus real input through XTest,
// rendering of widgets into images, and saving those as test artifacts.

#include <string>

#include <cairomm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "support/private_bus.h"

namespace zolvo::test {

class UiSession : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static const std::string& busAddress();
};

// Registers the session for every test executable that includes this header.
inline ::testing::Environment* const kUiSession =
    ::testing::AddGlobalTestEnvironment(new UiSession);

// A top-level window under the kit's root class, shown, mapped and focused.
class KitWindow : public Gtk::Window {
 public:
  explicit KitWindow(Gtk::Widget& content, int width = 480, int height = 360);
};

// Waits until pending events and redraws have been handled.
void settle();

// Real pointer and keyboard input through XTest. Points are relative to `widget`.
void pointerTo(Gtk::Widget& widget, double x, double y);
void pointerButton(bool press);
void key(unsigned keysym);
// `keysym` pressed while `modifier` (a modifier's keysym, such as Alt_L) is held.
void keyWith(unsigned modifier, unsigned keysym);
void click(Gtk::Widget& widget);

// `widget` drawn on a transparent image `margin` larger on every side (shadows show there).
// In the pixels of its window (its scale factor).
Cairo::RefPtr<Cairo::ImageSurface> render(Gtk::Widget& widget, int margin = 0);
// The pixel at (x, y) as ARGB, unpremultiplied.
unsigned pixel(const Cairo::RefPtr<Cairo::ImageSurface>& image, int x, int y);
inline unsigned alpha(unsigned argb) {
  return argb >> 24;
}
// Saves `image` under the build's test artifacts as `name`.png; returns the path.
std::string saveArtifact(const Cairo::RefPtr<Cairo::ImageSurface>& image, const std::string& name);

}  // namespace zolvo::test
