// Staying connected against the engine double: a dropped tunnel comes back with back-off, gives
// up in time, ends at once on the user's own action, and is reported once.
#include <gtest/gtest.h>

#include "services/app_state.h"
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

// Runs the real recovery against the engine and service doubles. A test calls connected(),
// publishes an error or raises a suspicion, waits for recovery to start and to end, then compares
// three records: the states shown to listeners, the engine's connect count and the messages the
// service received.
class RecoveryTest : public test::SessionTest {
 protected:
  RecoveryTest() {
    // The usual waits, a fiftieth of them.
    state.recovery.limits = RecoveryLimits{{20ms, 40ms, 100ms, 200ms, 600ms}, 2460ms, 10ms};
    state.addListener([this] {
      // Listeners may be told of the same state several times; only changes are kept, so the
      // expected lists hold one entry for each transition.
      if (shown.empty() || shown.back() != state.status.state) shown.push_back(state.status.state);
    });
  }
  // Pending work is finished here because the listener writes to shown, which is destroyed before
  // the state held by the base class.
  ~RecoveryTest() override { settle(); }

  // Signed in and connected, with the shown states and the reports so far forgotten.
  void connected() {
    runTask(state.login(service->baseUrl(), "demo", "demo-password"));
    runTask(state.connect());
    ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connected; }));
    settle();
    // The automatic selection at sign-in may reconnect; its statuses arrive a turn later.
    test::runLoopFor(100ms);
    settle();
    ASSERT_EQ(state.status.state, VpnState::connected);
    service->clearReports();
    shown.clear();
    // Whatever number of connects sign-in took, the count restarts at one, so a test expects one
    // plus the reconnects it causes.
    engine.connects = 1;
  }

  void waitUntilRecoveryEnds() {
    // Returns at once when recovery is not active, so callers first wait for it to start. The 10 s
    // limit is above the shortened give-up time but below the 30 s delay some tests set, so there
    // the wait must really be cut short.
    ASSERT_TRUE(test::runLoopUntil([&] { return !state.recovery.active(); }, 10s));
    settle();
  }

  std::vector<std::string> reportMessages() const {
    std::vector<std::string> messages;
    for (const auto& received : service->reports())
      messages.push_back(received["report"]["message"]);
    return messages;
  }

  // The states listeners saw since connected() last cleared the list, without repeats in a row.
  std::vector<VpnState> shown;
};

}  // namespace

TEST_F(RecoveryTest, AProgramsExitIsRecoveredBehindTheConnectingLook) {
  connected();
  engine.publish(VpnState::error, kExited);
  ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
  waitUntilRecoveryEnds();
  EXPECT_EQ(state.status, (VpnStatus{VpnState::connected, std::nullopt}));
  // The published error must not appear here: the user sees connecting in its place.
  EXPECT_EQ(shown, (std::vector{VpnState::connecting, VpnState::connected}));
  EXPECT_EQ(engine.connects, 2);
  // The report names the server, the trigger with its original error, the attempts and the time in
  // whole seconds; one wait of 20 ms comes to 0.
  EXPECT_EQ(reportMessages(),
            std::vector<std::string>{"Подключение восстановлено (" + std::string(kDemoTitle) +
                                     ") после завершения программы (" + kExited +
                                     "), попыток: 1, за 0 с · ok"});
}

TEST_F(RecoveryTest, AnEventHasTheTunnelCheckedAndADeadOneRecovered) {
  struct Case {
    RecoveryTrigger trigger;
    bool checkFails;
    int connects;
    std::string report;
  };
  // A healthy tunnel keeps its single connect and sends no report; a failed check adds one connect
  // and a report with the phrase for its trigger.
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
    ASSERT_TRUE(test::runLoopUntil([&] { return engine.checks == 1; }));
    // The check's own failure is never shown: the tunnel is brought back instead.
    engine.checkFailure.reset();
    // Gives recovery time to start, as the wait below would otherwise end at once. For a healthy
    // tunnel it is the time in which an unwanted reconnect would show.
    test::runLoopFor(50ms);
    waitUntilRecoveryEnds();
    EXPECT_EQ(engine.connects, c.connects);
    EXPECT_EQ(state.status.state, VpnState::connected);
    if (c.checkFails) {
      EXPECT_EQ(shown, (std::vector{VpnState::connecting, VpnState::connected}));
      const auto messages = reportMessages();
      ASSERT_EQ(messages.size(), 1u);
      // The reason in brackets is the failure of the check, since no error was published by the
      // engine.
      EXPECT_NE(messages[0].find(c.report + " (" + kNoServer + "), попыток: 1"), std::string::npos)
          << messages[0];
    } else {
      EXPECT_TRUE(shown.empty());
      EXPECT_TRUE(reportMessages().empty());
    }
    // The cases share one fixture, so the tunnel is closed before connected() signs in again.
    runTask(state.disconnect());
    settle();
  }
}

TEST_F(RecoveryTest, AServerThatRefusesEveryAttemptCostsAHandfulThenTheError) {
  connected();
  // Set before the error is published, so that the first reconnect already meets the refusal.
  engine.outcome = VpnStatus{VpnState::error, kNoServer};
  engine.publish(VpnState::error, kExited);
  ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
  waitUntilRecoveryEnds();
  // Waits of 20, 40, 100, 200, 600, 600 and 600 ms fit into 2.46 s; an eighth would not.
  EXPECT_EQ(engine.connects - 1, 7);
  EXPECT_EQ(state.status, (VpnStatus{VpnState::error, kNoServer}));
  // Seven attempts fail, yet listeners see a single error, after the last one.
  EXPECT_EQ(shown, (std::vector{VpnState::connecting, VpnState::error}));
  const auto messages = reportMessages();
  ASSERT_EQ(messages.size(), 1u);
  // The message opens with the error of the last attempt; the trigger that began the recovery
  // follows it.
  EXPECT_TRUE(messages[0].starts_with("Ошибка подключения (" + std::string(kDemoTitle) + "): " +
                                      kNoServer + " · не восстановлено после завершения программы"))
      << messages[0];
  EXPECT_NE(messages[0].find("попыток: 7, за 2 с"), std::string::npos) << messages[0];
  // The engine's status of the last attempt reaches the state after the end: no second report.
  test::runLoopFor(100ms);
  EXPECT_EQ(reportMessages().size(), 1u);
}

TEST_F(RecoveryTest, TheUsersOwnActionEndsTheBackOffAtOnce) {
  struct Case {
    const char* name;
    std::function<async::Task<void>(AppState&)> act;
    VpnState after;
    int connects;
  };
  // The count includes the first connect: disconnecting and signing out add none, while choosing
  // another server adds just its own.
  const Case cases[] = {
      {"disconnect", [](AppState& s) { return s.disconnect(); }, VpnState::disconnected, 1},
      {"sign-out", [](AppState& s) { return s.logout(); }, VpnState::disconnected, 1},
      {"another server", [](AppState& s) { return s.select(Selection::endpoint(201)); },
       VpnState::connected, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connected();
    // With a single delay of 30 s the action is sure to fall within the wait, and a recovery that
    // ignored it would overrun the 2 s allowed below. The give-up time is longer still, so it
    // cannot end the recovery either.
    state.recovery.limits.delays = {30s};
    state.recovery.limits.giveUpAfter = 60s;
    engine.publish(VpnState::error, kExited);
    ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
    const auto started = std::chrono::steady_clock::now();
    runTask(c.act(state));
    ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == c.after; }, 2s));
    settle();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(state.recovery.active());
    EXPECT_EQ(engine.connects, c.connects);
    for (const std::string& message : reportMessages()) {
      // Both the report of success and that of giving up contain this word, so its absence rules
      // out either.
      EXPECT_EQ(message.find("восстановлено"), std::string::npos) << message;
    }
    if (state.status.state == VpnState::connected) {
      // The new connection must be to the chosen server, not a late retry of the old one.
      EXPECT_EQ(engine.request()->exit().id, 201);
      runTask(state.disconnect());
      settle();
    }
  }
}

TEST_F(RecoveryTest, TheNetworkComingBackCutsTheWaitShort) {
  connected();
  state.recovery.limits.delays = {30s};
  state.recovery.limits.giveUpAfter = 60s;
  engine.publish(VpnState::error, kExited);
  ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
  // A change that is no return leaves the wait as it was.
  state.recovery.suspect(RecoveryTrigger::network);
  test::runLoopFor(100ms);
  EXPECT_EQ(engine.connects, 1);
  // The second argument marks the network as having returned; only then is the next attempt made
  // without waiting out the 30 s.
  state.recovery.suspect(RecoveryTrigger::network, true);
  waitUntilRecoveryEnds();
  EXPECT_EQ(engine.connects, 2);
  EXPECT_EQ(state.status.state, VpnState::connected);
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

  static test::PrivateBus* systemBus;
};

test::PrivateBus* ResumeTest::systemBus = nullptr;

}  // namespace

TEST_F(ResumeTest, OnlyLogindsResumeHasTheTunnelCheckedAndADeadOneRecovered) {
  connected();

  test::BusPeer logind(systemBus->address());
  // Owning this name is all that sets logind apart from the stranger, whose signals have the same
  // path, interface and member.
  logind.own("org.freedesktop.login1");
  test::BusPeer stranger(systemBus->address());
  state.watchConnection();
  // The client subscribes once its connection is up: resume until it hears one.
  for (int tries = 0; tries < 100 && engine.checks == 0; ++tries) {
    prepareForSleep(logind, false);
    test::runLoopFor(50ms);
  }
  ASSERT_GT(engine.checks, 0);
  // Several resumes may have been sent before the first was heard; their checks finish here, so
  // they cannot count in the cases below.
  test::runLoopFor(200ms);
  settle();
  EXPECT_EQ(state.status.state, VpnState::connected);
  EXPECT_EQ(engine.connects, 1);

  struct Case {
    const char* name;
    test::BusPeer& from;
    bool sleeping;
    bool toTheClientAlone;
  };
  // A broadcast from the stranger can be held back by the sender in the subscription, but the bus
  // delivers a signal addressed to the client regardless of its match rules. The last case
  // therefore needs the client to tell the sender apart itself.
  const Case ignored[] = {
      {"going to sleep", logind, true, false},
      {"a stranger's resume", stranger, false, false},
      {"a stranger's resume sent to the client alone", stranger, false, true},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    engine.checks = 0;
    prepareForSleep(c.from, c.sleeping, c.toTheClientAlone ? clientName() : "");
    // Six times the pause between the resumes above, to give an unwanted check time to show.
    test::runLoopFor(300ms);
    EXPECT_EQ(engine.checks, 0);
  }

  engine.checkFailure = kNoServer;
  prepareForSleep(logind, false);
  ASSERT_TRUE(test::runLoopUntil([&] { return state.recovery.active(); }));
  // Cleared only once recovery is active, when the failed check has done its part.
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
