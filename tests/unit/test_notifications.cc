// Desktop notifications of a recovery against a notification server on the private session
// bus, with a real window on the test display: what is told and with which texts, nothing
// while the user looks at the window, nothing more after the user's own action.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop_notifier.h"
#include "services/app_state.h"
#include "services/recovery_notices.h"
#include "support/fake_engine.h"
#include "support/notification_server.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"
#include "tray/gtk_window_manager.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::runLoopFor;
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

// A recovery over in well under a second.
const RecoveryLimits kQuickRecovery{{20ms, 40ms, 100ms}, 400ms, 10ms};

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
    state.recovery.limits = kQuickRecovery;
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

  // A new server and notifier: no notice up, no id known.
  void fresh(bool answers = true) {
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

  void waitUntilRecoveryEnds() {
    ASSERT_TRUE(runLoopUntil([&] { return !state.recovery.active(); }));
  }

  // Lets every call and answer on the way arrive.
  void drain() { runLoopFor(200ms); }

  std::vector<std::string> receivedTexts() const {
    std::vector<std::string> texts;
    for (const auto& notice : server->received()) texts.push_back(notice.text());
    return texts;
  }

  test::TempDir dir;
  std::unique_ptr<PreferenceStore> prefs;
  test::FakeEngine engine;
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
    if (c.dropFirst) {
      state.recovery.limits.delays = {30s};
      state.recovery.limits.giveUpAfter = 60s;
      drop();
      ASSERT_TRUE(server->waitForReceived(1));
    }
    runTask(c.act(state));
    EXPECT_TRUE(runLoopUntil([&] { return server->onScreen().empty(); }));
    drain();
    EXPECT_FALSE(state.recovery.active());
    EXPECT_EQ(server->received().size(), c.dropFirst ? 1u : 0u);
    state.recovery.limits = kQuickRecovery;
    runTask(state.disconnect());
  }
}

TEST_F(NotificationsTest, LookingAtTheWindowTakesTheNoticeDown) {
  connect();
  look(Sight::hidden);
  drop();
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

  // A server that takes calls and never answers: each call ends at its limit, the next follows.
  fresh(false);
  notifier->callLimit = 300ms;
  connect();
  drop();
  waitUntilRecoveryEnds();
  EXPECT_EQ(state.status.state, VpnState::connected);
  EXPECT_LE(server->received().size(), 1u);
  ASSERT_TRUE(server->waitForReceived(2));
  // The first one's id never came: nothing to replace.
  EXPECT_EQ(server->received().back().replacesId, 0u);
}

// GLib hands every lookup of the session bus the one shared connection; a notifier that goes
// while its lookup is still on the way must not fail the lookup of another one.
TEST_F(NotificationsTest, ANotifierGoneBeforeItsBusCameSpoilsNoOtherOne) {
  notifier.reset();
  runLoopFor(100ms);  // the shared connection goes with its last user
  auto gone = std::make_unique<DesktopNotifier>();
  notifier = std::make_unique<DesktopNotifier>();
  state.tellRecoveries(*notifier, windows);
  gone.reset();
  notifier->show(droppedNotice());
  ASSERT_TRUE(server->waitForReceived(1));
}
