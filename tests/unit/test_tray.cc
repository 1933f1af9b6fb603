// The tray against a StatusNotifierWatcher on a private session bus, read over D-Bus as a panel
// reads it, with a real window on the test display.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "async/completer.h"
#include "screens/home_header.h"
#include "services/app_state.h"
#include "support/fake_engine.h"
#include "support/run_task.h"
#include "support/status_notifier_watcher.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"
#include "tray/desktop_tray.h"
#include "tray/gtk_window_manager.h"
#include "ui/theme.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::MenuNode;
using test::runLoopUntil;
using test::runTask;

namespace {

const char* kProfile = R"({
  "user": {"username": "anna", "active": true, "traffic_used_bytes": 0, "traffic_limit_bytes": 0},
  "servers": [
    {"id": 1, "name": "Москва", "country_code": "ru", "endpoints": [
      {"id": 10, "protocol": "vless_reality", "name": "m", "address": "a", "port": 443}]},
    {"id": 2, "name": "Амстердам_1", "country_code": "nl", "endpoints": [
      {"id": 20, "protocol": "vless_ws", "name": "веб", "address": "b", "port": 443},
      {"id": 21, "protocol": "wireguard", "name": "быстрый", "address": "b", "port": 51820}]}],
  "chains": [{"id": 5, "name": "Через Европу", "hops": []}],
  "routing": {}
})";

// Counts the engine's calls; a disconnect can be told to hang until released, and so can the
// permission check that ends a connect's start.
class TrayEngine : public test::FakeEngine {
 public:
  async::Task<bool> prepare() override {
    if (holdPrepare) co_await prepared.wait();
    co_return allowTunnel;
  }
  async::Task<void> connect(ConnectRequest request) override {
    ++connects;
    co_await FakeEngine::connect(std::move(request));
  }
  async::Task<void> disconnect() override {
    ++disconnects;
    if (hangOnDisconnect) {
      publish(VpnState::disconnecting);
      co_await release.wait();
    }
    co_await FakeEngine::disconnect();
  }

  int connects = 0;
  int disconnects = 0;
  bool hangOnDisconnect = false;
  async::Completer<void> release;
  bool holdPrepare = false;
  async::Completer<void> prepared;
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest()
      : prefs(runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly))),
        state(*prefs, engine),
        window(newWindow()),
        windows(GTK_WINDOW(window)),
        tray(state, windows) {
    tray.quitDisconnectLimit = 300ms;
    tray.exitProcess = [this](int code) { exitCodes.push_back(code); };
  }
  ~TrayTest() override {
    if (!engine.release.isCompleted()) engine.release.complete();
    if (!engine.prepared.isCompleted()) engine.prepared.complete();
    runLoopUntil([&] { return state.backgroundTasks() == 0; });
    test::settle();
    if (window != nullptr) gtk_widget_destroy(window);
  }

  GtkWidget* newWindow() {
    GtkWidget* created = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_add_weak_pointer(G_OBJECT(created), reinterpret_cast<gpointer*>(&window));
    gtk_widget_show(created);
    runLoopUntil([created] { return gtk_widget_get_mapped(created); });
    return created;
  }

  // The tray up with a watcher on the bus, its item registered.
  void up() {
    watcher.emplace();
    runTask(tray.init());
    ASSERT_TRUE(tray.trayAvailable());
    ASSERT_TRUE(watcher->waitForRegistrations(1));
  }

  void loadProfile(const std::string& json = kProfile) {
    state.profile = std::make_shared<const Profile>(Profile::fromJson(Json::parse(json)));
    state.notify();
  }
  void store(std::optional<Selection> selection) {
    if (selection) {
      prefs->setString("selection", selection->encode());
    } else {
      prefs->remove("selection");
    }
    state.notify();
  }
  void reach(VpnState target) {
    engine.publish(target);
    ASSERT_TRUE(runLoopUntil([&] { return state.status.state == target; }));
  }
  // The "Сервер" submenu as a panel shows it, every submenu opened.
  MenuNode servers() { return watcher->opened().child("Сервер"); }

  test::TempDir dir;
  std::unique_ptr<PreferenceStore> prefs;
  TrayEngine engine;
  AppState state;
  GtkWidget* window;
  GtkWindowManager windows;
  StatusNotifierTray tray;
  std::optional<test::StatusNotifierWatcher> watcher;
  std::vector<int> exitCodes;
};

TEST_F(TrayTest, WithoutWatcherStaysInertAndClosingEndsTheWindow) {
  runTask(tray.init());
  EXPECT_FALSE(tray.trayAvailable());
  EXPECT_EQ(tray.trayIcon(), nullptr);
  EXPECT_EQ(DesktopTray::ready().value(), nullptr);
  gtk_window_close(GTK_WINDOW(window));
  EXPECT_TRUE(runLoopUntil([&] { return window == nullptr; })) << "the close button was held back";
  EXPECT_TRUE(exitCodes.empty());
}

TEST_F(TrayTest, HostQueryIsFalseWhenDbusSendIsMissingOrTooSlow) {
  watcher.emplace();
  EXPECT_TRUE(runTask(StatusNotifierTray::_trayHostAvailable()));
  test::TempDir bin;
  std::string slow = bin.path() + "/dbus-send";
  {
    std::ofstream script(slow);
    script << "#!/bin/sh\nexec /bin/sleep 10\n";
  }
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  std::string path = g_getenv("PATH");
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {{"missing", "/nonexistent"}, {"slower than 3 s", bin.path()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_setenv("PATH", c.path.c_str(), TRUE);
    EXPECT_FALSE(runTask(StatusNotifierTray::_trayHostAvailable()));
    g_setenv("PATH", path.c_str(), TRUE);
  }
}

TEST_F(TrayTest, ComesUpRegisteredWithTheItemsProperties) {
  up();
  EXPECT_EQ(DesktopTray::ready().value(), &tray);
  EXPECT_EQ(watcher->registrations().front(), tray.trayIcon()->busName());
  EXPECT_EQ(watcher->stringProperty("Id"), "zolvovpn.app");
  EXPECT_EQ(watcher->stringProperty("Title"), "Zolvo VPN");
  EXPECT_EQ(watcher->stringProperty("Category"), "ApplicationStatus");
  EXPECT_EQ(watcher->stringProperty("Status"), "Active");
  EXPECT_EQ(watcher->stringProperty("ItemIsMenu"), "false");
  EXPECT_EQ(watcher->stringProperty("Menu"), "/MenuBar");
  // The largest pixmap is the 64-pixel asset, in network byte order: alpha first.
  GVariant* pixmaps = watcher->property("IconPixmap");
  ASSERT_GT(g_variant_n_children(pixmaps), 0u);
  GVariant* largest = g_variant_get_child_value(pixmaps, g_variant_n_children(pixmaps) - 1);
  int width = 0;
  int height = 0;
  GVariant* data = nullptr;
  g_variant_get(largest, "(ii@ay)", &width, &height, &data);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);
  gsize size = 0;
  const auto* bytes = static_cast<const guchar*>(g_variant_get_fixed_array(data, &size, 1));
  ASSERT_EQ(size, 64u * 64u * 4u);
  GdkPixbuf* asset = gdk_pixbuf_new_from_file(tray.trayIcon()->imagePath().c_str(), nullptr);
  ASSERT_NE(asset, nullptr);
  const guchar* rgba =
      gdk_pixbuf_read_pixels(asset) + 32 * gdk_pixbuf_get_rowstride(asset) + 32 * 4;
  const guchar* argb = bytes + (32 * 64 + 32) * 4;
  EXPECT_EQ(argb[0], rgba[3]);
  EXPECT_EQ(argb[1], rgba[0]);
  EXPECT_EQ(argb[2], rgba[1]);
  EXPECT_EQ(argb[3], rgba[2]);
  g_object_unref(asset);
  g_variant_unref(data);
  g_variant_unref(largest);
  g_variant_unref(pixmaps);
}

TEST_F(TrayTest, IconAndToolTipFollowTheState) {
  loadProfile();
  store(Selection::endpoint(10));
  up();
  struct Case {
    VpnState state;
    const char* icon;
    const char* title;
  };
  const Case cases[] = {
      {VpnState::connecting, "tray_off.png", "Zolvo VPN — Подключение…"},
      {VpnState::connected, "tray_on.png", "Zolvo VPN — Подключено"},
      {VpnState::disconnecting, "tray_off.png", "Zolvo VPN — Отключение…"},
      {VpnState::error, "tray_off.png", "Zolvo VPN — Ошибка"},
      {VpnState::disconnected, "tray_off.png", "Zolvo VPN — Отключено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(stateName(c.state));
    reach(c.state);
    EXPECT_TRUE(tray.trayIcon()->imagePath().ends_with(std::string("/assets/icon/") + c.icon));
    EXPECT_EQ(tray.trayIcon()->toolTip(), std::string(c.title) + "\nМосква · VLESS Reality");
    EXPECT_EQ(watcher->toolTip(),
              std::make_pair(std::string(c.title), std::string("Москва · VLESS Reality")));
    EXPECT_EQ(watcher->menu().children.front().label,
              std::string(stateLabel(c.state)) + ": Москва · VLESS Reality");
  }
}

TEST_F(TrayTest, ActionItemPerState) {
  enum class Effect { connects, disconnects, none };
  struct Case {
    VpnState state;
    bool profile;
    const char* label;
    bool enabled;
    Effect effect;
  };
  const Case cases[] = {
      {VpnState::disconnected, true, "Подключить VPN", true, Effect::connects},
      {VpnState::connecting, true, "Отменить подключение", true, Effect::disconnects},
      {VpnState::connected, true, "Отключить VPN", true, Effect::disconnects},
      {VpnState::disconnecting, true, "Подключить VPN", false, Effect::none},
      {VpnState::error, true, "Подключить VPN", true, Effect::connects},
      {VpnState::disconnected, false, "Подключить VPN", false, Effect::none},
  };
  store(Selection::endpoint(10));
  up();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(stateName(c.state)) + (c.profile ? " with profile" : " no profile"));
    if (c.profile) {
      loadProfile();
    } else {
      state.profile = nullptr;
      state.notify();
    }
    reach(c.state);
    MenuNode menu = watcher->menu();
    ASSERT_GE(menu.children.size(), 3u);
    EXPECT_EQ(menu.children[0].enabled, false);
    EXPECT_EQ(menu.children[1].type, "separator");
    const MenuNode& action = menu.children[2];
    EXPECT_EQ(action.label, c.label);
    EXPECT_EQ(action.enabled, c.enabled);
    EXPECT_EQ(menu.labels().back(), "Выход");
    EXPECT_EQ(c.profile, menu.labels().size() == 7u) << "the \"Сервер\" item with a profile only";
    int connects = engine.connects;
    int disconnects = engine.disconnects;
    // An enabled item acts; hosts send no clicks for a disabled one, so nothing is sent here.
    if (c.enabled) watcher->click(action.id);
    int wantConnects = connects + (c.effect == Effect::connects ? 1 : 0);
    int wantDisconnects = disconnects + (c.effect == Effect::disconnects ? 1 : 0);
    if (c.effect == Effect::none) test::runLoopFor(100ms);
    runLoopUntil([&] {
      return engine.connects == wantConnects && engine.disconnects == wantDisconnects &&
             state.backgroundTasks() == 0;
    });
    EXPECT_EQ(engine.connects, wantConnects);
    EXPECT_EQ(engine.disconnects, wantDisconnects);
  }
}

TEST_F(TrayTest, AConnectStillStartingShowsAsConnectingWithNothingToCancelYet) {
  loadProfile();
  store(Selection::endpoint(10));
  up();
  engine.holdPrepare = true;
  watcher->click(watcher->menu().child("Подключить VPN").id);
  ASSERT_TRUE(runLoopUntil([&] { return state.connectStarting; }));
  MenuNode menu = watcher->menu();
  EXPECT_EQ(menu.children[0].label, "Подключение…: Москва · VLESS Reality");
  EXPECT_EQ(menu.children[2].label, "Отменить подключение");
  // As the window's power button: the engine has no request yet that could be cancelled.
  EXPECT_FALSE(menu.children[2].enabled);
  EXPECT_EQ(watcher->toolTip().first, "Zolvo VPN — Подключение…");

  engine.prepared.complete();
  ASSERT_TRUE(runLoopUntil([&] { return state.status.state == VpnState::connected; }));
  menu = watcher->menu();
  EXPECT_EQ(menu.children[2].label, "Отключить VPN");
  EXPECT_TRUE(menu.children[2].enabled);
  EXPECT_EQ(engine.connects, 1);
}

// A profile object with these servers and cascades.
std::string profileWith(const std::string& servers, const std::string& chains = "[]") {
  return R"({"user": {"username": "anna", "active": true, "traffic_used_bytes": 0,)"
         R"( "traffic_limit_bytes": 0}, "servers": )" +
         servers + R"(, "chains": )" + chains + R"(, "routing": {}})";
}

// Profiles whose menus differ although a signature of names joined with separators, or one
// without the endpoints' protocols, takes them for the same.
TEST_F(TrayTest, EveryChangeOfWhatTheMenuShowsRebuildsIt) {
  auto endpoint = [](int id, const char* protocol, const char* name) {
    return std::string(R"({"id": )") + std::to_string(id) + R"(, "protocol": ")" + protocol +
           R"(", "name": ")" + name + R"(", "address": "a", "port": 443})";
  };
  auto server = [](int id, const char* name, const std::string& endpoints) {
    return std::string(R"({"id": )") + std::to_string(id) + R"(, "name": ")" + name +
           R"(", "country_code": "nl", "endpoints": [)" + endpoints + "]}";
  };
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    std::vector<std::string> shown;  // the "Сервер" menu after the change
  };
  const Case cases[] = {
      {"two endpoints become one named like both",
       profileWith(
           "[" +
           server(2, "Амстердам",
                  endpoint(20, "vless_ws", "веб") + "," + endpoint(21, "wireguard", "быстрый")) +
           "]"),
       profileWith("[" + server(2, "Амстердам", endpoint(20, "vless_ws", "веб,21/быстрый")) + "]"),
       {"Амстердам · VLESS WS"}},
      {"a second server goes, its piece now inside an endpoint's name",
       profileWith("[" + server(1, "A", endpoint(10, "vless_reality", "m")) + "," +
                   server(2, "B", endpoint(20, "vless_reality", "n")) + "]"),
       profileWith("[" + server(1, "A", endpoint(10, "vless_reality", "m|2:B:20/n")) + "]"),
       {"A · VLESS Reality"}},
      {"a cascade goes, its piece now inside an endpoint's name",
       profileWith("[" + server(1, "A", endpoint(10, "vless_reality", "m")) + "]",
                   R"([{"id": 5, "name": "Европа", "hops": []}])"),
       profileWith("[" + server(1, "A", endpoint(10, "vless_reality", "m|c5:Европа")) + "]"),
       {"A · VLESS Reality"}},
      {"an endpoint changes its protocol only",
       profileWith("[" + server(1, "Москва", endpoint(10, "vless_reality", "m")) + "]"),
       profileWith("[" + server(1, "Москва", endpoint(10, "vless_ws", "m")) + "]"),
       {"Москва · VLESS WS"}},
  };
  up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loadProfile(c.before);
    ASSERT_NE(servers().labels(), c.shown);
    loadProfile(c.after);
    EXPECT_EQ(servers().labels(), c.shown);
  }
}

TEST_F(TrayTest, AnEmptyProfileAfterNoneEnablesTheActionAndNoneDisablesItAgain) {
  up();
  auto action = [&] { return watcher->menu().children[2]; };
  EXPECT_FALSE(action().enabled);
  loadProfile(profileWith("[]"));
  EXPECT_TRUE(action().enabled);
  EXPECT_EQ(watcher->menu().labels(),
            (std::vector<std::string>{"Отключено: " + state.selectionTitle(), "---",
                                      "Подключить VPN", "---", "Открыть Zolvo VPN", "Выход"}));
  state.profile = nullptr;
  state.notify();
  EXPECT_FALSE(action().enabled);
}

// GIO's worker threads, every one kept busy until the end of the scope, as on a loaded machine:
// whatever GIO runs on them (a bus lookup among them) waits until GIO adds a thread.
class BusyWorkers {
 public:
  // GLib's pool for GTask starts with 10 threads.
  static constexpr int kPoolSize = 10;

  BusyWorkers() {
    for (int i = 0; i < kPoolSize; ++i) {
      GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
      g_task_set_task_data(task, this, nullptr);
      g_task_run_in_thread(task, [](GTask*, gpointer, gpointer self, GCancellable*) {
        static_cast<BusyWorkers*>(self)->_work();
      });
      g_object_unref(task);
    }
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _running == kPoolSize; });
  }
  ~BusyWorkers() {
    std::unique_lock lock(_mutex);
    _released = true;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _running == 0; });
  }

 private:
  void _work() {
    std::unique_lock lock(_mutex);
    ++_running;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _released; });
    --_running;
    _changed.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  int _running = 0;
  bool _released = false;
};

// Panels read the menu as soon as the item registers.
TEST_F(TrayTest, TheMenuIsOnTheBusWhenTheItemRegisters) {
  loadProfile();
  BusyWorkers busy;
  up();
  MenuNode menu;
  ASSERT_NO_THROW(menu = watcher->menu());
  EXPECT_EQ(menu.labels().back(), "Выход");
}

TEST_F(TrayTest, ServerSubmenuFollowsTheStoredChoice) {
  struct Case {
    std::optional<Selection> stored;
    const char* amsterdam;  // the submenu item's label
    int moscow;             // toggle states
    int ws;
    int wg;
    int chain;
  };
  const Case cases[] = {
      {std::nullopt, "Амстердам_1", 0, 0, 0, 0},
      {Selection::endpoint(10), "Амстердам_1", 1, 0, 0, 0},
      {Selection::endpoint(21), "Амстердам_1  ✓", 0, 0, 1, 0},
      {Selection::chain(5), "Амстердам_1", 0, 0, 0, 1},
  };
  loadProfile();
  up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored->encode() : "nothing stored");
    store(c.stored);
    MenuNode menu = servers();
    EXPECT_EQ(menu.childrenDisplay, "submenu");
    EXPECT_EQ(menu.labels(), (std::vector<std::string>{"Москва · VLESS Reality", c.amsterdam, "---",
                                                       "Каскад: Через Европу"}));
    EXPECT_EQ(menu.children[0].toggleType, "checkmark");
    EXPECT_EQ(menu.children[0].toggleState, c.moscow);
    const MenuNode& amsterdam = menu.children[1];
    EXPECT_EQ(amsterdam.childrenDisplay, "submenu");
    EXPECT_TRUE(amsterdam.enabled);
    EXPECT_EQ(amsterdam.labels(),
              (std::vector<std::string>{"VLESS WS — веб", "WireGuard — быстрый"}));
    EXPECT_EQ(amsterdam.children[0].toggleState, c.ws);
    EXPECT_EQ(amsterdam.children[1].toggleState, c.wg);
    EXPECT_EQ(menu.children[3].toggleState, c.chain);
  }
}

TEST_F(TrayTest, ServerItemsSelectAndTheCheckedOneReconnects) {
  loadProfile();
  store(Selection::endpoint(10));
  up();
  // Each choice is let finish: a select still waiting for its write would see the
  // `connected` below and reconnect on its own.
  auto choose = [&](int id, Selection wanted) {
    watcher->click(id);
    ASSERT_TRUE(runLoopUntil([&] { return state.selection() == wanted; }));
    runTask(prefs->persisted());
    test::settle();
  };
  choose(servers().child("Амстердам_1").child("WireGuard — быстрый").id, Selection::endpoint(21));
  EXPECT_EQ(servers().child("Амстердам_1  ✓").child("WireGuard — быстрый").toggleState, 1);
  choose(servers().child("Каскад: Через Европу").id, Selection::chain(5));

  // Connected: choosing the item that is already checked selects again, which reconnects.
  store(Selection::endpoint(10));
  reach(VpnState::connected);
  int connects = engine.connects;
  watcher->click(servers().child("Москва · VLESS Reality").id);
  EXPECT_TRUE(runLoopUntil([&] { return engine.connects == connects + 1; }));
  EXPECT_EQ(engine.disconnects, 1);
}

TEST_F(TrayTest, OnlyChangesOfTheShownInputsRebuild) {
  loadProfile();
  store(Selection::endpoint(10));
  up();
  servers();
  watcher->drain();
  int icons = watcher->signalCount("NewIcon");
  int tips = watcher->signalCount("NewToolTip");
  auto menuSignals = [&] {
    return watcher->signalCount("LayoutUpdated") + watcher->signalCount("ItemsPropertiesUpdated");
  };
  int menu = menuSignals();
  std::size_t built = tray.entriesBuilt();
  std::string moved = kProfile;
  moved.replace(moved.find("\"address\": \"a\""), 14, "\"address\": \"z\"");
  loadProfile(moved);
  reach(VpnState::disconnected);
  watcher->drain();
  EXPECT_EQ(watcher->signalCount("NewIcon"), icons);
  EXPECT_EQ(watcher->signalCount("NewToolTip"), tips);
  EXPECT_EQ(menuSignals(), menu);
  EXPECT_EQ(tray.entriesBuilt(), built) << "entries built again for what they show already";

  std::string renamed = kProfile;
  renamed.replace(renamed.find("быстрый"), std::string("быстрый").size(), "медленный");
  loadProfile(renamed);
  watcher->drain();
  EXPECT_GT(menuSignals(), menu);
  EXPECT_EQ(servers().child("Амстердам_1").labels().back(), "WireGuard — медленный");
  reach(VpnState::connected);
  watcher->drain();
  EXPECT_GT(watcher->signalCount("NewIcon"), icons);
  EXPECT_GT(watcher->signalCount("NewToolTip"), tips);
}

TEST_F(TrayTest, WindowHidesOnCloseAndComesBackFromTheTray) {
  up();
  // What others (desktop notifications) learn of the window through the window manager.
  std::vector<std::pair<bool, bool>> seen;
  auto listener = windows.addListener([&](WindowEvent event) {
    if (event == WindowEvent::changed) seen.emplace_back(windows.visible(), windows.focused());
  });
  gtk_window_close(GTK_WINDOW(window));
  EXPECT_TRUE(runLoopUntil([&] { return !windows.visible(); }));
  ASSERT_NE(window, nullptr) << "the close button destroyed the window";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(false, false));
  watcher->activate();
  EXPECT_TRUE(runLoopUntil([&] { return windows.visible() && windows.focused(); }));
  EXPECT_EQ(seen.back(), std::make_pair(true, true));
  windows.removeListener(listener);

  DesktopTray::ready().value()->hideToTray();
  EXPECT_TRUE(runLoopUntil([&] { return !windows.visible(); }));
  watcher->click(watcher->menu().child("Открыть Zolvo VPN").id);
  EXPECT_TRUE(runLoopUntil([&] { return windows.visible() && windows.focused(); }));
  EXPECT_TRUE(exitCodes.empty());
}

TEST_F(TrayTest, TheHomeScreensTrayButtonAppearsWithTheIconAndHidesTheWindow) {
  ui::NeuThemes::install();
  home::Header header(state);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(header.gobj()));
  gtk_widget_show_all(window);
  test::settle();
  EXPECT_FALSE(header.trayButton().get_visible());
  up();
  test::settle();
  ASSERT_TRUE(header.trayButton().get_visible());
  test::click(header.trayButton());
  EXPECT_TRUE(runLoopUntil([&] { return !windows.visible(); }));
}

TEST_F(TrayTest, QuitWhileConnectedGivesUpOnAHangingDisconnectAndExitsZero) {
  loadProfile();
  store(Selection::endpoint(10));
  up();
  reach(VpnState::connected);
  engine.hangOnDisconnect = true;
  watcher->click(watcher->menu().child("Выход").id);
  EXPECT_TRUE(tray.quitting());
  // A second way out while quitting changes nothing.
  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(runLoopUntil([&] { return !exitCodes.empty(); }));
  EXPECT_EQ(exitCodes, std::vector<int>{0});
  EXPECT_EQ(engine.disconnects, 1);
  EXPECT_EQ(window, nullptr) << "the window was not destroyed";
  EXPECT_EQ(DesktopTray::ready().value(), nullptr);
  EXPECT_EQ(tray.trayIcon(), nullptr);
  EXPECT_FALSE(watcher->itemOnBus());
}

TEST_F(TrayTest, QuitDisconnectsFirst) {
  loadProfile();
  store(Selection::endpoint(10));
  up();
  reach(VpnState::connected);
  runTask(tray.quit());
  EXPECT_EQ(engine.disconnects, 1);
  EXPECT_EQ(engine.status().state, VpnState::disconnected);
  EXPECT_EQ(exitCodes, std::vector<int>{0});
}

// Quitting is the user's word too: a kill switch's block without a tunnel goes with the client.
TEST_F(TrayTest, QuitLiftsABlockWithoutATunnel) {
  loadProfile();
  up();
  engine.blocked = KillSwitchSettings{.on = true};
  runTask(tray.quit());
  EXPECT_FALSE(engine.blocked);
  EXPECT_EQ(exitCodes, std::vector<int>{0});
}

TEST_F(TrayTest, RegistersAgainWhenTheWatcherComesBack) {
  up();
  watcher->restart();
  ASSERT_TRUE(watcher->waitForRegistrations(2));
  EXPECT_EQ(watcher->registrations().back(), tray.trayIcon()->busName());
  EXPECT_EQ(watcher->stringProperty("Title"), "Zolvo VPN");
}

using Host = test::StatusNotifierWatcher::Host;

class TrayHostTest : public TrayTest, public ::testing::WithParamInterface<Host> {};

// Hosts differ in how they open a submenu; each sees every entry once it asks, no submenu's
// entries are made before, and a choice sends only the entries it changed.
TEST_P(TrayHostTest, SeesEverySubmenuOnceItAsksAndAChoiceSendsOnlyWhatChanged) {
  loadProfile();
  store(Selection::endpoint(10));
  up();
  MenuNode top = watcher->menu();
  EXPECT_EQ(top.labels(),
            (std::vector<std::string>{"Отключено: Москва · VLESS Reality", "---", "Подключить VPN",
                                      "Сервер", "---", "Открыть Zolvo VPN", "Выход"}));
  EXPECT_EQ(top.child("Сервер").childrenDisplay, "submenu");
  EXPECT_TRUE(top.child("Сервер").children.empty()) << "made before a host asked for it";
  EXPECT_EQ(tray.entriesBuilt(), top.children.size());

  MenuNode servers = watcher->opened(GetParam()).child("Сервер");
  EXPECT_EQ(servers.labels(), (std::vector<std::string>{"Москва · VLESS Reality", "Амстердам_1",
                                                        "---", "Каскад: Через Европу"}));
  EXPECT_EQ(servers.child("Амстердам_1").labels(),
            (std::vector<std::string>{"VLESS WS — веб", "WireGuard — быстрый"}));
  EXPECT_EQ(servers.children[0].toggleState, 1);

  watcher->takeLayoutUpdates();
  watcher->takePropertyUpdates();
  const int wireguard = servers.child("Амстердам_1").child("WireGuard — быстрый").id;
  watcher->click(wireguard);
  ASSERT_TRUE(runLoopUntil([&] { return state.selection() == Selection::endpoint(21); }));
  runTask(prefs->persisted());
  watcher->drain();
  EXPECT_EQ(watcher->takeLayoutUpdates(), std::vector<int>{}) << "a list was sent anew";
  // The state item's title, Москва unticked, Амстердам's mark, the endpoint ticked.
  std::vector<int> changed = watcher->takePropertyUpdates();
  std::vector<int> expected{top.children[0].id, servers.children[0].id, servers.children[1].id,
                            wireguard};
  std::sort(changed.begin(), changed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(changed, expected);

  MenuNode after = watcher->opened(GetParam()).child("Сервер");
  EXPECT_EQ(after.children[0].toggleState, 0);
  EXPECT_EQ(after.child("Амстердам_1  ✓").child("WireGuard — быстрый").toggleState, 1);
}

std::string hostName(const ::testing::TestParamInfo<Host>& info) {
  switch (info.param) {
    case Host::whole:
      return "whole";
    case Host::wholeAfterOpened:
      return "wholeAfterOpened";
    case Host::perSubmenu:
      return "perSubmenu";
    case Host::withoutAboutToShow:
      break;
  }
  return "withoutAboutToShow";
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayHostTest,
                         ::testing::Values(Host::whole, Host::wholeAfterOpened, Host::perSubmenu,
                                           Host::withoutAboutToShow),
                         hostName);

// `count` servers named "Сервер N" of `endpointsEach` endpoints (ids from `firstId` on), then
// one server "Большой" of `bigEndpoints` endpoints, then `chains` cascades "КN".
std::string largeProfile(int count, int endpointsEach, int bigEndpoints = 0, int chains = 0) {
  std::string servers = "[";
  std::int64_t id = 1000;
  auto endpoints = [&](int n) {
    std::string list;
    for (int e = 0; e < n; ++e) {
      if (e > 0) list += ",";
      list += R"({"id": )" + std::to_string(id++) + R"(, "protocol": "vless_reality", "name": "n)" +
              std::to_string(e + 1) + R"(", "address": "a", "port": 443})";
    }
    return list;
  };
  for (int s = 1; s <= count; ++s) {
    if (s > 1) servers += ",";
    servers += R"({"id": )" + std::to_string(s) + R"(, "name": "Сервер )" + std::to_string(s) +
               R"(", "country_code": "nl", "endpoints": [)" + endpoints(endpointsEach) + "]}";
  }
  if (bigEndpoints > 0) {
    servers += R"(, {"id": 999999, "name": "Большой", "country_code": "de", "endpoints": [)" +
               endpoints(bigEndpoints) + "]}";
  }
  servers += "]";
  std::string cascades = "[";
  for (int c = 1; c <= chains; ++c) {
    if (c > 1) cascades += ",";
    cascades += R"({"id": )" + std::to_string(c) + R"(, "name": "К)" + std::to_string(c) +
                R"(", "hops": []})";
  }
  return profileWith(servers, cascades + "]");
}

// Beyond a few dozen the menu lists the first ones and the stored one, and the way to see them
// all: the window on the servers screen.
TEST_F(TrayTest, ALongListShowsTheFirstAndTheStoredOneAndTheWayToAll) {
  // 100 servers of one endpoint (ids 1000 to 1099), a server of 40 (1100 to 1139), 15 cascades.
  loadProfile(largeProfile(100, 1, 40, 15));
  store(Selection::endpoint(1079));
  int shown = 0;
  tray.openServers = [&] { ++shown; };
  up();
  std::vector<std::string> expected;
  for (int s = 1; s <= 30; ++s)
    expected.push_back("Сервер " + std::to_string(s) + " · VLESS Reality");
  expected.push_back("Сервер 80 · VLESS Reality");
  expected.push_back("---");
  for (int c = 1; c <= 10; ++c) expected.push_back("Каскад: К" + std::to_string(c));
  expected.push_back("---");
  expected.push_back("Все серверы…");
  MenuNode menu = servers();
  EXPECT_EQ(menu.labels(), expected);
  EXPECT_EQ(menu.child("Сервер 80 · VLESS Reality").toggleState, 1);

  // The large server's 36th endpoint: the server and that endpoint come on top of the first.
  store(Selection::endpoint(1135));
  menu = servers();
  expected[30] = "Большой  ✓";
  EXPECT_EQ(menu.labels(), expected);
  std::vector<std::string> endpoints;
  for (int e = 1; e <= 30; ++e) endpoints.push_back("VLESS Reality — n" + std::to_string(e));
  endpoints.insert(endpoints.end(), {"VLESS Reality — n36", "---", "Все серверы…"});
  const MenuNode& big = menu.child("Большой  ✓");
  EXPECT_EQ(big.labels(), endpoints);
  EXPECT_EQ(big.child("VLESS Reality — n36").toggleState, 1);

  runTask(windows.hide());
  watcher->click(menu.child("Все серверы…").id);
  EXPECT_TRUE(runLoopUntil([&] { return shown == 1 && windows.visible() && windows.focused(); }));
}

// A new profile that lists the same leaves the menu as it is, and the tray keeps the old one
// nowhere: its entries are made from the profile of the day.
TEST_F(TrayTest, AProfileThatListsTheSameLeavesTheMenuAndKeepsNoOlderOne) {
  // The large server's endpoints are 1100 to 1102.
  const std::string before = largeProfile(100, 1, 3);
  loadProfile(before);
  store(Selection::endpoint(1101));
  up();
  watcher->drain();
  const int menuSignals = watcher->signalCount("LayoutUpdated");
  std::weak_ptr<const Profile> old = state.profile;
  // A server among those left out comes in: the stored one moves on by one place.
  Json changed = Json::parse(before);
  changed["servers"].insert(changed["servers"].begin() + 50,
                            Json::parse(R"({"id": 5000, "name": "Новый", "country_code": "nl",
                                "endpoints": [{"id": 5000, "protocol": "vless_ws", "name": "w",
                                "address": "a", "port": 443}]})"));
  loadProfile(changed.dump());
  EXPECT_TRUE(old.expired()) << "the tray holds the older profile";
  watcher->drain();
  EXPECT_EQ(watcher->signalCount("LayoutUpdated"), menuSignals);
  const MenuNode menu = servers();
  const MenuNode& big = menu.child("Большой  ✓");
  EXPECT_EQ(big.labels(), (std::vector<std::string>{"VLESS Reality — n1", "VLESS Reality — n2",
                                                    "VLESS Reality — n3"}));
  EXPECT_EQ(big.children[1].toggleState, 1);
}

// What the tray holds and builds, for a profile as the host took the menu in (every submenu
// opened) and for one selection change after it.
struct TrayCost {
  std::size_t builtAtStart = 0;
  std::size_t heldAtStart = 0;
  std::size_t builtForAChange = 0;
  std::size_t heldAfterAChange = 0;
  bool operator==(const TrayCost&) const = default;
};

void PrintTo(const TrayCost& cost, std::ostream* out) {
  *out << "built " << cost.builtAtStart << " and held " << cost.heldAtStart
       << " at the start, built " << cost.builtForAChange << " and held " << cost.heldAfterAChange
       << " for a change";
}

TrayCost costWith(const std::string& json) {
  test::TempDir dir;
  auto prefs = runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly));
  TrayEngine engine;
  AppState state(*prefs, engine);
  state.profile = std::make_shared<const Profile>(Profile::fromText(json, "профиль"));
  const Selection stored = Selection::endpoint(state.profile->servers.front().endpoints.front().id);
  prefs->setString("selection", stored.encode());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  TrayCost cost;
  {
    GtkWindowManager windows(GTK_WINDOW(window));
    StatusNotifierTray tray(state, windows);
    tray.exitProcess = [](int) {};
    test::StatusNotifierWatcher watcher;
    runTask(tray.init());
    EXPECT_TRUE(watcher.waitForRegistrations(1));
    MenuNode servers = watcher.opened().child("Сервер");
    cost.builtAtStart = tray.entriesBuilt();
    cost.heldAtStart = tray.trayIcon()->menu().size();
    // Another endpoint of the first server, or the second server.
    const MenuNode& entry = servers.children[0].children.empty() ? servers.children[1]
                                                                 : servers.children[0].children[1];
    watcher.click(entry.id);
    EXPECT_TRUE(runLoopUntil([&] { return state.selection() != stored; }));
    runTask(prefs->persisted());
    runLoopUntil([&] { return state.backgroundTasks() == 0; });
    watcher.drain();
    cost.builtForAChange = tray.entriesBuilt() - cost.builtAtStart;
    cost.heldAfterAChange = tray.trayIcon()->menu().size();
  }
  gtk_widget_destroy(window);
  return cost;
}

// The tray's cost does not grow with the profile: as many entries built and held for 100 000
// endpoints as for 1 000, whether the servers have ten endpoints or one.
TEST(TrayCost, StaysFlatAsTheProfileGrows) {
  struct Case {
    const char* what;
    int small;
    int large;
    int endpointsEach;
  };
  const Case cases[] = {{"servers of ten endpoints", 100, 10000, 10},
                        {"servers of one endpoint", 1000, 100000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrayCost small = costWith(largeProfile(c.small, c.endpointsEach));
    TrayCost large = costWith(largeProfile(c.large, c.endpointsEach));
    EXPECT_EQ(large, small);
    EXPECT_GT(small.builtForAChange, 0u);
  }
}

}  // namespace
