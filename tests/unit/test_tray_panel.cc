// The tray in a real panel: XFCE's panel with its status tray (a StatusNotifierWatcher and
// host) on the test display and bus. Screenshots of the icon and of its opened menu go to the
// test artifacts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/tray/desktop_tray.h"
#include "platform/tray/gtk_window_manager.h"
#include "support/fake_engine.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"
#include "support/xfce_panel.h"

// Xlib after the gtkmm headers: its macros break them.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

using namespace zolvo;
using namespace std::chrono_literals;
using test::runLoopUntil;
using test::runTask;

namespace {

using test::kXfconfd;
constexpr int kPanelHeight = test::kXfcePanelHeight;

// Endpoint 21 is the one the test stores as the selection, so its id has to stay in step with that
// line.
const char* kProfile = R"({
  "user": {"username": "anna", "active": true, "traffic_used_bytes": 0, "traffic_limit_bytes": 0},
  "servers": [
    {"id": 1, "name": "Москва", "country_code": "ru", "endpoints": [
      {"id": 10, "protocol": "vless_reality", "name": "m", "address": "a", "port": 443}]},
    {"id": 2, "name": "Амстердам", "country_code": "nl", "endpoints": [
      {"id": 20, "protocol": "vless_ws", "name": "веб", "address": "b", "port": 443},
      {"id": 21, "protocol": "wireguard", "name": "быстрый", "address": "b", "port": 51820}]}],
  "chains": [{"id": 5, "name": "Через Европу", "hops": []}],
  "routing": {}
})";

// A program of the desktop, started with the test's display and bus and ended with SIGTERM.
class DesktopProgram {
 public:
  // Takes argv by value because g_spawn_async wants mutable strings, ended by a null pointer. If
  // the spawn fails the constructor throws, so the destructor never runs with a pid of 0.
  explicit DesktopProgram(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       test::endWithTheTest, nullptr, &pid, &error)) {
      // Copied before g_error_free releases the text.
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(message);
    }
    _pid = pid;
  }
  // A copy would make two destructors stop the same process.
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;
  ~DesktopProgram() { test::stopDaemon(_pid); }

 private:
  int _pid = 0;
};

// A call that fails or takes over 2 seconds counts as "no owner", so a polling caller simply asks
// again.
bool nameHasOwner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // The "b" format writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// Edges are inclusive: a single changed pixel has left equal to right and is not empty. The
// defaults, with right at -1, are.
struct Box {
  int left = 0;
  int top = 0;
  int right = -1;
  int bottom = -1;
  bool empty() const { return right < left; }
};

// The screen's pixels now, windows of every program included.
GdkPixbuf* screenshot(int width, int height) {
  // Waits until the X server has handled this client's earlier requests, so that they are in the
  // picture. The caller owns the returned pixbuf.
  gdk_display_sync(gdk_display_get_default());
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, width, height);
}

// Where two screenshots of the same size differ.
Box difference(GdkPixbuf* before, GdkPixbuf* after) {
  // Starts inside out, so the first differing pixel sets all four edges. In an 800-wide image with
  // changes at x 700 and 720, left goes from 800 to 700 and right from -1 to 720; with no change,
  // right stays below left and the box is empty.
  Box box{gdk_pixbuf_get_width(before), gdk_pixbuf_get_height(before), -1, -1};
  int channels = gdk_pixbuf_get_n_channels(before);
  for (int y = 0; y < gdk_pixbuf_get_height(before); ++y) {
    // Each image is stepped by its own rowstride: a sub-pixbuf keeps its parent's, and rows may be
    // padded.
    const guchar* a = gdk_pixbuf_read_pixels(before) + y * gdk_pixbuf_get_rowstride(before);
    const guchar* b = gdk_pixbuf_read_pixels(after) + y * gdk_pixbuf_get_rowstride(after);
    for (int x = 0; x < gdk_pixbuf_get_width(before); ++x) {
      // Compares red, green and blue only; an alpha byte, if there is one, is ignored.
      if (std::memcmp(a + x * channels, b + x * channels, 3) == 0) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

std::string saveScreenshot(GdkPixbuf* image, const std::string& name) {
  std::filesystem::create_directories(ZOLVO_ARTIFACTS_DIR);
  std::string path = std::string(ZOLVO_ARTIFACTS_DIR) + "/" + name + ".png";
  // Errors are not reported here and the path is returned either way, so a caller that depends on
  // the file checks that it exists.
  gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr);
  return path;
}

void pointerAt(int x, int y) {
  Display* display = gdk_x11_get_default_xdisplay();
  // Screen -1 means the one the pointer is on. Xlib buffers requests, hence the flush.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void rightClickAt(int x, int y) {
  pointerAt(x, y);
  Display* display = gdk_x11_get_default_xdisplay();
  // Button 3 is the right one. The events carry no position, so the pointer has to be moved first.
  XTestFakeButtonEvent(display, 3, True, CurrentTime);
  XTestFakeButtonEvent(display, 3, False, CurrentTime);
  XFlush(display);
}

TEST(TrayInXfcePanel, IconShowsAndItsMenuOpens) {
  if (!test::xfcePanelInstalled()) GTEST_SKIP() << "xfce4-panel is not installed";
  test::TempDir home;
  test::writeXfcePanelConfig(home.path() + "/config");
  for (const char* dir : {"config", "data", "cache"}) {
    std::string variable = std::string("XDG_") +
                           (dir == std::string("config") ? "CONFIG"
                            : dir == std::string("data") ? "DATA"
                                                         : "CACHE") +
                           "_HOME";
    g_setenv(variable.c_str(), (home.path() + "/" + dir).c_str(), TRUE);
  }

  const int width = 800;
  const int height = 400;
  GdkPixbuf* empty = screenshot(width, height);
  DesktopProgram xfconfd({kXfconfd});
  ASSERT_TRUE(runLoopUntil([] { return nameHasOwner("org.xfce.Xfconf"); }));
  DesktopProgram panel({"xfce4-panel", "--disable-wm-check"});
  ASSERT_TRUE(runLoopUntil([] { return nameHasOwner("org.kde.StatusNotifierWatcher"); }));
  // The panel drawn, before the icon is there.
  test::runLoopFor(1000ms);
  GdkPixbuf* bare = screenshot(width, height);
  ASSERT_FALSE(difference(empty, bare).empty()) << "the panel never showed";

  test::TempDir data;
  auto prefs = runTask(PreferenceStore::open(data.path(), PreferenceStore::Secrets::fileOnly));
  test::FakeEngine engine;
  AppState state(*prefs, engine);
  state.profile = std::make_shared<const Profile>(Profile::fromJson(Json::parse(kProfile)));
  prefs->setString("selection", Selection::endpoint(21).encode());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 400, 200);
  gtk_widget_show(window);
  {
    GtkWindowManager windows(GTK_WINDOW(window));
    StatusNotifierTray tray(state, windows);
    tray.exitProcess = [](int) {};
    runTask(tray.init());
    ASSERT_TRUE(tray.trayAvailable());

    Box icon;
    GdkPixbuf* shown = nullptr;
    EXPECT_TRUE(runLoopUntil([&] {
      if (shown != nullptr) g_object_unref(shown);
      shown = screenshot(width, kPanelHeight);
      GdkPixbuf* strip = gdk_pixbuf_new_subpixbuf(bare, 0, 0, width, kPanelHeight);
      icon = difference(strip, shown);
      g_object_unref(strip);
      return !icon.empty();
    })) << "no icon in the panel";
    ASSERT_FALSE(icon.empty());
    // Past the first frame: the icon drawn whole.
    test::runLoopFor(300ms);
    GdkPixbuf* withIcon = screenshot(width, height);
    saveScreenshot(withIcon, "tray_panel_icon");
    EXPECT_LE(icon.bottom, kPanelHeight) << "the icon lies inside the panel";

    rightClickAt((icon.left + icon.right) / 2, (icon.top + icon.bottom) / 2);
    Box menu;
    EXPECT_TRUE(runLoopUntil([&] {
      GdkPixbuf* now = screenshot(width, height);
      menu = difference(withIcon, now);
      g_object_unref(now);
      return !menu.empty() && menu.bottom > kPanelHeight + 40;
    })) << "the menu never opened";
    test::runLoopFor(500ms);
    GdkPixbuf* opened = screenshot(width, height);
    std::string path = saveScreenshot(opened, "tray_panel_menu");
    EXPECT_TRUE(std::filesystem::exists(path));

    // "Сервер", the third of the five rows, opens its submenu on hover.
    int rowHeight = (menu.bottom - kPanelHeight) / 5;
    pointerAt(menu.left + 40, kPanelHeight + rowHeight * 2 + rowHeight / 2);
    EXPECT_TRUE(runLoopUntil([&] {
      GdkPixbuf* now = screenshot(width, height);
      Box grown = difference(opened, now);
      g_object_unref(now);
      return !grown.empty() && grown.right > menu.right;
    })) << "the server submenu never opened";
    test::runLoopFor(500ms);
    GdkPixbuf* servers = screenshot(width, height);
    saveScreenshot(servers, "tray_panel_servers");
    g_object_unref(servers);

    Display* display = gdk_x11_get_default_xdisplay();
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), True, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), False, CurrentTime);
    XFlush(display);
    test::runLoopFor(200ms);
    g_object_unref(opened);
    g_object_unref(withIcon);
    g_object_unref(shown);
  }
  gtk_widget_destroy(window);
  g_object_unref(bare);
  g_object_unref(empty);
}

}  // namespace
