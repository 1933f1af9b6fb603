// Desktop notifications of a recovery against a notification server on the private session
// bus, with a real window on the test display: what is told and with which texts, nothing
// while the user looks at the window, nothing more after the user's own action. The recovery
// waits in a clock the test moves, so its end comes when the test lets it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop_notifier.h"
#include "services/app_state.h"
#include "services/recovery_notices.h"
#include "support/fake_engine.h"
#include "support/manual_clock.h"
#include "support/notification_server.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"
#include "tray/gtk_window_manager.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::runLoopUntil;
using test::runTask;

namespace {

constexpr const char* kExited = "xray неожиданно завершился (код 1)";
const std::string kNoServer =
    "Нет связи с VPN-сервером: он недоступен из вашей сети или заблокирован.";

const char* kProfile = R"({
  "user": {"username": "anna", "active": true, "traffic_used_bytes": 0, "traffic_limit_bytes": 0},
  "servers": [
    {"id": 1, "name": "Амстердам", "country_code": "nl", "endpoints": [
      {"id": 10, "protocol": "vless_reality", "name": "m", "address": "a", "port": 443},
      {"id": 11, "protocol": "vless_ws", "name": "веб", "address": "a", "port": 443}]}],
  "chains": [],
  "routing": {}
})";

enum class Sight { hidden, unfocused, focused };

GtkWidget* shownWindow() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  runLoopUntil([window] { return gtk_widget_get_mapped(window); });
  return window;
}

class NotificationsTest : public ::testing::Test {
 protected:
  NotificationsTest()
      : prefs(runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly))),
        window(shownWindow()),
        windows(GTK_WINDOW(window)),
        state(*prefs, engine) {
    state.recovery.useClock(clock);
    loadProfile();
    fresh();
  }
  ~NotificationsTest() override {
    runLoopUntil([&] { return state.backgroundTasks() == 0; });
    gtk_widget_destroy(other);
    gtk_widget_destroy(window);
  }

  // Signed in, the first endpoint chosen.
  void loadProfile() {
    state.profile = std::make_shared<const Profile>(Profile::fromJson(Json::parse(kProfile)));
    prefs->setString("selection", Selection::endpoint(10).encode());
  }

  // A new server and notifier: no notice up, no id known. No call of the notifier before is
  // still on its way, to reach the new server.
  void fresh(bool answers = true) {
    if (notifier) {
      ASSERT_TRUE(runLoopUntil([&] { return notifier->idle(); }));
    }
    server.emplace(answers);
    notifier = std::make_unique<DesktopNotifier>();
    state.tellRecoveries(*notifier, windows);
  }

  void look(Sight sight) {
    switch (sight) {
      case Sight::hidden:
        runTask(windows.hide());
        break;
      case Sight::unfocused:
        // Focused first, so no focus of its own is still on its way when the other one takes it.
        runTask(windows.focus());
        ASSERT_TRUE(runLoopUntil([&] { return windows.focused(); }));
        gtk_window_present(GTK_WINDOW(other));
        ASSERT_TRUE(runLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
        break;
      case Sight::focused:
        runTask(windows.focus());
        break;
    }
    ASSERT_TRUE(runLoopUntil([&] {
      return windows.visible() == (sight != Sight::hidden) &&
             windows.focused() == (sight == Sight::focused);
    }));
  }

  void connect() {
    engine.outcome = VpnStatus{VpnState::connected, std::nullopt};
    runTask(state.connect());
    ASSERT_TRUE(runLoopUntil([&] { return state.status.state == VpnState::connected; }));
  }

  // xray exits; a recovery begins.
  void drop() {
    engine.publish(VpnState::error, kExited);
    ASSERT_TRUE(runLoopUntil([&] { return state.recovery.active(); }));
  }

  // Lets the recovery's waits pass until it has ended.
  void waitUntilRecoveryEnds() {
    ASSERT_TRUE(test::runPassingWaits(*clock, [&] { return !state.recovery.active(); }));
  }

  // Every call and answer on the way has arrived.
  void drain() {
    ASSERT_TRUE(runLoopUntil([&] { return notifier->idle(); }));
  }

  std::vector<std::string> receivedTexts() const {
    std::vector<std::string> texts;
    for (const auto& notice : server->received()) texts.push_back(notice.text());
    return texts;
  }

  test::TempDir dir;
  std::unique_ptr<PreferenceStore> prefs;
  test::FakeEngine engine;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  GtkWidget* window;
  GtkWidget* other = shownWindow();
  GtkWindowManager windows;
  std::optional<test::NotificationServer> server;
  std::unique_ptr<DesktopNotifier> notifier;
  // Last: it tells the notifier and listens to the window until it goes.
  AppState state;
};

}  // namespace

TEST_F(NotificationsTest, ADropAndItsEndAreToldOnlyWhileTheWindowIsOutOfSight) {
  const std::string dropped = "Подключение прервано: Переподключение…";
  const std::string back = "Подключение восстановлено: " + state.selectionTitle();
  const std::string failed = "Ошибка подключения: " + kNoServer;
  struct Case {
    const char* name;
    Sight sight;
    bool comesBack;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {"hidden, back", Sight::hidden, true, {dropped, back}},
      {"hidden, given up", Sight::hidden, false, {dropped, failed}},
      {"behind another window, back", Sight::unfocused, true, {dropped, back}},
      {"looked at", Sight::focused, true, {}},
      {"looked at, given up", Sight::focused, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    connect();
    look(c.sight);
    drop();
    // The drop is told before the recovery ends, as it is when the attempts take their time.
    if (!c.received.empty()) {
      ASSERT_TRUE(server->waitForReceived(1));
    }
    // In the engine's text form; the bubble carries the message alone.
    if (!c.comesBack) engine.outcome = VpnStatus{VpnState::error, "Exception: " + kNoServer};
    waitUntilRecoveryEnds();
    server->waitForReceived(c.received.size());
    drain();
    EXPECT_EQ(state.status.state, c.comesBack ? VpnState::connected : VpnState::error);
    ASSERT_EQ(receivedTexts(), c.received);
    if (!c.received.empty()) {
      const auto& first = server->received().front();
      EXPECT_EQ(first.appName, "Zolvo VPN");
      EXPECT_EQ(first.desktopEntry, "zolvovpn.app");
      EXPECT_EQ(first.icon, "zolvovpn.app");
      EXPECT_EQ(first.replacesId, 0u);
      // The end takes the drop's place: one bubble per recovery.
      EXPECT_EQ(server->received().back().replacesId, first.id);
      EXPECT_EQ(server->onScreen(), std::vector{c.received.back()});
    }
    look(Sight::hidden);
    runTask(state.disconnect());
  }
}

TEST_F(NotificationsTest, TheUsersOwnActionTellsNothingAndTakesTheDropsNoticeDown) {
  struct Case {
    const char* name;
    bool dropFirst;
    std::function<async::Task<void>(AppState&)> act;
  };
  const Case cases[] = {
      {"disconnect while connected", false, [](AppState& s) { return s.disconnect(); }},
      {"disconnect during the back-off", true, [](AppState& s) { return s.disconnect(); }},
      {"sign-out during the back-off", true, [](AppState& s) { return s.logout(); }},
      {"another server during the back-off", true,
       [](AppState& s) { return s.select(Selection::endpoint(11)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    loadProfile();
    connect();
    look(Sight::hidden);
    // The recovery waits for the clock, which does not move.
    if (c.dropFirst) {
      drop();
      ASSERT_TRUE(server->waitForReceived(1));
    }
    runTask(c.act(state));
    EXPECT_TRUE(runLoopUntil([&] { return server->onScreen().empty(); }));
    drain();
    EXPECT_FALSE(state.recovery.active());
    EXPECT_EQ(server->received().size(), c.dropFirst ? 1u : 0u);
    runTask(state.disconnect());
  }
}

TEST_F(NotificationsTest, LookingAtTheWindowTakesTheNoticeDown) {
  connect();
  look(Sight::hidden);
  drop();
  ASSERT_TRUE(server->waitForReceived(1));
  waitUntilRecoveryEnds();
  ASSERT_TRUE(server->waitForReceived(2));
  drain();
  ASSERT_EQ(server->onScreen().size(), 1u);
  look(Sight::focused);
  EXPECT_TRUE(runLoopUntil([&] { return server->onScreen().empty(); }));
  EXPECT_EQ(server->closed(), std::vector{server->received().back().id});
}

TEST_F(NotificationsTest, AMissingOrHungServerCostsNothing) {
  server.reset();
  connect();
  look(Sight::hidden);
  drop();
  waitUntilRecoveryEnds();
  EXPECT_EQ(state.status.state, VpnState::connected);
  runTask(state.disconnect());

  // A server that takes calls and never answers: the recovery ends all the same; each call
  // ends at its limit, the next follows.
  fresh(false);
  notifier->callLimit = 300ms;
  connect();
  const auto beforeTheFirst = std::chrono::steady_clock::now();
  drop();
  ASSERT_TRUE(server->waitForReceived(1));
  waitUntilRecoveryEnds();
  EXPECT_EQ(state.status.state, VpnState::connected);
  ASSERT_TRUE(server->waitForReceived(2));
  const auto& calls = server->received();
  for (const auto& c : calls)
    fprintf(
        stderr, "DBG %s at %lld us replaces %u\n", c.text().c_str(),
        (long long)std::chrono::duration_cast<std::chrono::microseconds>(c.arrived - beforeTheFirst)
            .count(),
        c.replacesId);
  // The second went out only once the first was given up, its limit after it went out (which
  // was after `beforeTheFirst`).
  EXPECT_GE(calls[1].arrived - beforeTheFirst, notifier->callLimit);
  // The first one's id never came: nothing to replace.
  EXPECT_EQ(calls.back().replacesId, 0u);
}

// GLib hands every lookup of the session bus the one shared connection; a notifier that goes
// while its lookup is still on the way must not fail the lookup of another one.
TEST_F(NotificationsTest, ANotifierGoneBeforeItsBusCameSpoilsNoOtherOne) {
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_object_add_weak_pointer(G_OBJECT(shared), reinterpret_cast<gpointer*>(&shared));
  g_object_unref(shared);
  notifier.reset();
  // The shared connection goes with its last user.
  ASSERT_TRUE(runLoopUntil([&] { return shared == nullptr; }));
  auto gone = std::make_unique<DesktopNotifier>();
  notifier = std::make_unique<DesktopNotifier>();
  state.tellRecoveries(*notifier, windows);
  gone.reset();
  notifier->show(droppedNotice());
  ASSERT_TRUE(server->waitForReceived(1));
}
