#include "support/ui_session.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtkmm/main.h>

#include "support/run_task.h"
#include "ui/css.h"
#include "ui/theme.h"

namespace zolvo::test {

namespace {

int gXvfb = 0;
int gBus = 0;
std::string gBusAddress;

Display* xDisplay() {
  return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

}  // namespace

void UiSession::SetUp() {
  std::string display = startDaemon(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
      gXvfb);
  gBusAddress = startDaemon(
      {"dbus-daemon", "--config-file=" + sessionBusConfig(), "--nofork", "--print-address=1"},
      gBus);
  g_setenv("DISPLAY", (":" + display).c_str(), TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", gBusAddress.c_str(), TRUE);
  g_setenv("GDK_BACKEND", "x11", TRUE);
  // No accessibility bus and no dconf on this private desktop.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  gtk_init(nullptr, nullptr);
  Gtk::Main::init_gtkmm_internals();
}

void UiSession::TearDown() {
  stopDaemon(gBus);
  stopDaemon(gXvfb);
}

const std::string& UiSession::busAddress() {
  return gBusAddress;
}

KitWindow::KitWindow(Gtk::Widget& content, int width, int height) {
  ui::NeuThemes::install();
  get_style_context()->add_class(ui::kRootClass);
  ui::measureAgainOnceAllocated(*this);
  set_default_size(width, height);
  add(content);
  show_all();
  present();
  runLoopUntil([this] { return get_mapped() && is_active(); });
  settle();
}

void settle() {
  gdk_display_sync(gdk_display_get_default());
  // Two frames: the one that handles the events and the one that draws their outcome.
  runLoopFor(std::chrono::milliseconds(50));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void pointerTo(Gtk::Widget& widget, double x, double y) {
  int originX = 0;
  int originY = 0;
  widget.get_window()->get_origin(originX, originY);
  Gtk::Allocation allocation = widget.get_allocation();
  // A widget without its own window is placed within its parent's window.
  if (!widget.get_has_window()) {
    originX += allocation.get_x();
    originY += allocation.get_y();
  }
  XTestFakeMotionEvent(xDisplay(), -1, originX + static_cast<int>(x), originY + static_cast<int>(y),
                       CurrentTime);
  XFlush(xDisplay());
  settle();
}

void pointerButton(bool press) {
  XTestFakeButtonEvent(xDisplay(), 1, press, CurrentTime);
  XFlush(xDisplay());
  settle();
}

void key(unsigned keysym) {
  KeyCode code = XKeysymToKeycode(xDisplay(), keysym);
  XTestFakeKeyEvent(xDisplay(), code, True, CurrentTime);
  XTestFakeKeyEvent(xDisplay(), code, False, CurrentTime);
  XFlush(xDisplay());
  settle();
}

void keyWith(unsigned modifier, unsigned keysym) {
  KeyCode held = XKeysymToKeycode(xDisplay(), modifier);
  XTestFakeKeyEvent(xDisplay(), held, True, CurrentTime);
  key(keysym);
  XTestFakeKeyEvent(xDisplay(), held, False, CurrentTime);
  XFlush(xDisplay());
  settle();
}

void click(Gtk::Widget& widget) {
  pointerTo(widget, widget.get_allocated_width() / 2.0, widget.get_allocated_height() / 2.0);
  pointerButton(true);
  pointerButton(false);
}

Cairo::RefPtr<Cairo::ImageSurface> render(Gtk::Widget& widget, int margin) {
  // In the pixels of the widget's window: twice as many each way under GDK_SCALE=2.
  const int scale = widget.get_scale_factor();
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32,
                                           (widget.get_allocated_width() + 2 * margin) * scale,
                                           (widget.get_allocated_height() + 2 * margin) * scale);
  cairo_surface_set_device_scale(image->cobj(), scale, scale);
  auto cr = Cairo::Context::create(image);
  cr->translate(margin, margin);
  gtk_widget_draw(widget.gobj(), cr->cobj());
  image->flush();
  return image;
}

unsigned pixel(const Cairo::RefPtr<Cairo::ImageSurface>& image, int x, int y) {
  const unsigned char* row = image->get_data() + y * image->get_stride();
  unsigned value = reinterpret_cast<const uint32_t*>(row)[x];
  unsigned a = value >> 24;
  if (a == 0) return 0;
  auto channel = [&](int shift) { return (((value >> shift) & 0xFF) * 255 + a / 2) / a; };
  return (a << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0);
}

std::string saveArtifact(const Cairo::RefPtr<Cairo::ImageSurface>& image, const std::string& name) {
  std::filesystem::create_directories(ZOLVO_ARTIFACTS_DIR);
  std::string path = std::string(ZOLVO_ARTIFACTS_DIR) + "/" + name + ".png";
  image->write_to_png(path);
  return path;
}

}  // namespace zolvo::test
