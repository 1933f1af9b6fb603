// Staying connected against the engine double: a dropped tunnel comes back with back-off, gives
// up in time, ends at once on the user's own action, and is reported once. The recovery waits
// in a clock that only the test moves, so the schedule is read from its waits, not from what
// fits into real time.
#include <gtest/gtest.h>

#include "services/app_state.h"
#include "support/manual_clock.h"
#include "support/private_bus.h"
#include "support/session_test.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::runTask;

namespace {

constexpr const char* kExited = "xray неожиданно завершился (код 1)";
constexpr const char* kNoServer =
    "Нет связи с VPN-сервером: он недоступен из вашей сети или заблокирован.";
// Has to equal the title that reports give the server in use after connected().
constexpr const char* kDemoTitle = "Нидерланды — Амстердам · VLESS Reality";

using Waits = std::vector<std::chrono::milliseconds>;

class RecoveryTest : public test::SessionTest {
 protected:
  RecoveryTest() {
    state.recovery.useClock(clock);
    state.addListener([this] {
      if (shown.empty() || shown.back() != state.status.state) shown.push_back(state.status.state);
    });
  }
  ~RecoveryTest() override { settle(); }

  // Signed in and connected, with the shown states, the reports and the waits so far forgotten.
  void connected() {
    runTask(state.login(service->baseUrl(), "demo", "demo-password"));
    runTask(state.connect());
    ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connected; }));
    // The automatic selection at sign-in may reconnect; its statuses arrive on later turns.
    quiet();
    ASSERT_EQ(state.status.state, VpnState::connected);
    service->clearReports();
    shown.clear();
    engine.connects = 1;
    clock->asked.clear();
  }

  // No task of the state runs and no event is ready on the loop: until the clock moves or
  // something comes from outside, nothing more happens.
  void quiet() {
    do {
      ASSERT_TRUE(test::runLoopUntil([&] { return state.backgroundTasks() == 0; }));
      test::drainLoop();
    } while (state.backgroundTasks() != 0);
  }

  bool runUntil(const std::function<bool()>& done) { return test::runPassingWaits(*clock, done); }

  void waitUntilRecoveryEnds() {
    ASSERT_TRUE(runUntil([&] { return !state.recovery.active(); }));
    quiet();
  }

  std::vector<std::string> reportMessages() const {
    std::vector<std::string> messages;
    for (const auto& received : service->reports())
      messages.push_back(received["report"]["message"]);
    return messages;
  }

  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::vector<VpnState> shown;
};

}  // namespace

TEST_F(RecoveryTest, AProgramsExitIsRecoveredBehindTheConnectingLook) {
  connected();
  engine.publish(VpnState::error, kExited);
  ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
  waitUntilRecoveryEnds();
  EXPECT_EQ(state.status, (VpnStatus{VpnState::connected, std::nullopt}));
  EXPECT_EQ(shown, (std::vector{VpnState::connecting, VpnState::connected}));
  EXPECT_EQ(engine.connects, 2);
  EXPECT_EQ(clock->asked, Waits{1s});
  EXPECT_FALSE(clock->waiting());
  EXPECT_EQ(reportMessages(),
            std::vector<std::string>{"Подключение восстановлено (" + std::string(kDemoTitle) +
                                     ") после завершения программы (" + kExited +
                                     "), попыток: 1, за 1 с · ok"});
}

TEST_F(RecoveryTest, AnEventHasTheTunnelCheckedAndADeadOneRecovered) {
  struct Case {
    RecoveryTrigger trigger;
    bool checkFails;
    int connects;
    std::string report;
  };
  const Case cases[] = {
      {RecoveryTrigger::network, false, 1, ""},
      {RecoveryTrigger::resume, false, 1, ""},
      {RecoveryTrigger::network, true, 2, "после смены сети"},
      {RecoveryTrigger::resume, true, 2, "после пробуждения системы"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    connected();
    engine.checks = 0;
    if (c.checkFails) engine.checkFailure = kNoServer;
    state.recovery.suspect(c.trigger);
    // The network settles for a second before the check.
    ASSERT_TRUE(runUntil([&] { return engine.checks == 1; }));
    // The check's own failure is never shown: the tunnel is brought back instead.
    engine.checkFailure.reset();
    waitUntilRecoveryEnds();
    EXPECT_EQ(engine.connects, c.connects);
    EXPECT_EQ(state.status.state, VpnState::connected);
    EXPECT_FALSE(clock->waiting());
    // The settling, then (for a dead tunnel) the first back-off.
    EXPECT_EQ(clock->asked, c.checkFails ? (Waits{1s, 1s}) : Waits{1s});
    if (c.checkFails) {
      EXPECT_EQ(shown, (std::vector{VpnState::connecting, VpnState::connected}));
      const auto messages = reportMessages();
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_NE(messages[0].find(c.report + " (" + kNoServer + "), попыток: 1, за 1 с"),
                std::string::npos)
          << messages[0];
    } else {
      EXPECT_TRUE(shown.empty());
      EXPECT_TRUE(reportMessages().empty());
    }
    runTask(state.disconnect());
    settle();
  }
}

TEST_F(RecoveryTest, AServerThatRefusesEveryAttemptIsGivenUpWhenTheNextWouldStartTooLate) {
  struct Case {
    const char* name;
    std::chrono::milliseconds attemptTakes;
    Waits waits;
    int attempts;
    const char* took;
  };
  const Case cases[] = {
      // Waits of 1, 2, 5, 10, 30, 30 and 30 s end 108 s after the drop; an eighth attempt
      // would start at 138 s, past the two minutes.
      {"attempts fail at once", 0s, {1s, 2s, 5s, 10s, 30s, 30s, 30s}, 7, "за 108 с"},
      // The attempts' own time counts: the fifth would start at 128 s.
      {"attempts take 20 s", 20s, {1s, 2s, 5s, 10s}, 4, "за 98 с"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connected();
    engine.outcome = VpnStatus{VpnState::error, kNoServer};
    engine.onConnect = [&] { clock->pass(c.attemptTakes); };
    engine.publish(VpnState::error, kExited);
    ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
    waitUntilRecoveryEnds();
    EXPECT_EQ(clock->asked, c.waits);
    EXPECT_EQ(engine.connects - 1, c.attempts);
    EXPECT_EQ(state.status, (VpnStatus{VpnState::error, kNoServer}));
    EXPECT_EQ(shown, (std::vector{VpnState::connecting, VpnState::error}));
    // The engine's status of the last attempt reached the state after the end: one report.
    const auto messages = reportMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Ошибка подключения (" + std::string(kDemoTitle) +
                                        "): " + kNoServer +
                                        " · не восстановлено после завершения программы"))
        << messages[0];
    EXPECT_NE(messages[0].find("попыток: " + std::to_string(c.attempts) + ", " + c.took),
              std::string::npos)
        << messages[0];
    EXPECT_FALSE(clock->waiting());
    engine.onConnect = nullptr;
    engine.outcome = VpnStatus{VpnState::connected, std::nullopt};
  }
}

TEST_F(RecoveryTest, TheUsersOwnActionEndsTheBackOffAtOnce) {
  struct Case {
    const char* name;
    std::function<async::Task<void>(AppState&)> act;
    VpnState after;
    int connects;
  };
  const Case cases[] = {
      {"disconnect", [](AppState& s) { return s.disconnect(); }, VpnState::disconnected, 1},
      {"sign-out", [](AppState& s) { return s.logout(); }, VpnState::disconnected, 1},
      {"another server", [](AppState& s) { return s.select(Selection::endpoint(201)); },
       VpnState::connected, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connected();
    engine.publish(VpnState::error, kExited);
    ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
    ASSERT_TRUE(clock->waiting());
    const auto dropped = clock->now();
    runTask(c.act(state));
    ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == c.after; }));
    quiet();
    // Without the back-off's wait passing, and with no attempt left to come.
    EXPECT_EQ(clock->now(), dropped);
    EXPECT_FALSE(clock->waiting());
    EXPECT_FALSE(state.recovery.active());
    EXPECT_EQ(engine.connects, c.connects);
    for (const std::string& message : reportMessages()) {
      EXPECT_EQ(message.find("восстановлено"), std::string::npos) << message;
    }
    if (state.status.state == VpnState::connected) {
      EXPECT_EQ(engine.request()->exit().id, 201);
      runTask(state.disconnect());
      settle();
    }
  }
}

TEST_F(RecoveryTest, TheNetworkComingBackCutsTheWaitShort) {
  connected();
  state.recovery.limits.delays = {30s};
  engine.publish(VpnState::error, kExited);
  ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
  quiet();
  const auto dropped = clock->now();
  // A change that is no return leaves the wait as it was.
  state.recovery.suspect(RecoveryTrigger::network);
  quiet();
  EXPECT_EQ(engine.connects, 1);
  EXPECT_EQ(clock->asked, Waits{30s});
  EXPECT_TRUE(clock->waiting());
  // A return: the network settles, then the attempt comes.
  state.recovery.suspect(RecoveryTrigger::network, true);
  waitUntilRecoveryEnds();
  EXPECT_EQ(engine.connects, 2);
  EXPECT_EQ(state.status.state, VpnState::connected);
  EXPECT_EQ(clock->asked, (Waits{30s, 1s}));
  EXPECT_EQ(clock->now() - dropped, 1s);
}

namespace {

// A system bus of the test's own, where the test plays logind and someone else. It outlives
// every state of the suite: the process's system bus connection would end the process when
// its bus went first.
class ResumeTest : public RecoveryTest {
 protected:
  static void SetUpTestSuite() {
    RecoveryTest::SetUpTestSuite();
    systemBus = new test::PrivateBus(test::systemBusConfig());
    // Must be set before anything in the process asks GLib for the system bus, because the
    // connection is shared from then on.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus->address().c_str(), TRUE);
  }
  static void TearDownTestSuite() {
    delete systemBus;
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    RecoveryTest::TearDownTestSuite();
  }

  // PrepareForSleep from `from`, to everyone or to `destination` alone.
  static void prepareForSleep(test::BusPeer& from, bool sleeping,
                              const std::string& destination = "") {
    g_dbus_connection_emit_signal(from.connection(),
                                  destination.empty() ? nullptr : destination.c_str(),
                                  "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
    // Emitting only queues the message; the flush sends it before the test starts to wait for its
    // effect.
    g_dbus_connection_flush_sync(from.connection(), nullptr, nullptr);
  }

  // The client's own connection to the system bus, the one it hears logind on.
  static std::string clientName() {
    // GLib gives every caller in the process the same system bus connection, so this unique name
    // is also the client's. The name is copied before the reference is released.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    std::string name = g_dbus_connection_get_unique_name(bus);
    g_object_unref(bus);
    return name;
  }

  static void roundTrip(GDBusConnection* connection) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  // What `from` sent so far has reached the client and been handled. The bus has passed it on
  // once it answered `from`; the client has read it once the bus's answer to the client came
  // after it on the same connection; what it set off has run once the loop is quiet.
  void handled(test::BusPeer& from) {
    roundTrip(from.connection());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    roundTrip(bus);
    g_object_unref(bus);
    quiet();
  }

  static test::PrivateBus* systemBus;
};

test::PrivateBus* ResumeTest::systemBus = nullptr;

}  // namespace

TEST_F(ResumeTest, OnlyLogindsResumeHasTheTunnelCheckedAndADeadOneRecovered) {
  connected();

  test::BusPeer logind(systemBus->address());
  logind.own("org.freedesktop.login1");
  test::BusPeer stranger(systemBus->address());
  state.watchConnection();
  // The client subscribes once its connection is up: resume until it hears one, which it
  // answers by letting the network settle before the check.
  for (int tries = 0; tries < 100 && !clock->waiting(); ++tries) {
    prepareForSleep(logind, false);
    handled(logind);
  }
  ASSERT_TRUE(runUntil([&] { return engine.checks > 0; }));
  quiet();
  EXPECT_EQ(state.status.state, VpnState::connected);
  EXPECT_EQ(engine.connects, 1);
  EXPECT_FALSE(clock->waiting());

  struct Case {
    const char* name;
    test::BusPeer& from;
    bool sleeping;
    bool toTheClientAlone;
  };
  const Case ignored[] = {
      {"going to sleep", logind, true, false},
      {"a stranger's resume", stranger, false, false},
      {"a stranger's resume sent to the client alone", stranger, false, true},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    engine.checks = 0;
    prepareForSleep(c.from, c.sleeping, c.toTheClientAlone ? clientName() : "");
    handled(c.from);
    EXPECT_FALSE(clock->waiting());
    EXPECT_EQ(engine.checks, 0);
  }

  engine.checkFailure = kNoServer;
  prepareForSleep(logind, false);
  ASSERT_TRUE(runUntil([&] { return state.recovery.active(); }));
  engine.checkFailure.reset();
  waitUntilRecoveryEnds();
  EXPECT_EQ(state.status.state, VpnState::connected);
  EXPECT_EQ(engine.connects, 2);
  const auto messages = reportMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("после пробуждения системы (" + std::string(kNoServer) + ")"),
            std::string::npos)
      << messages[0];
}
