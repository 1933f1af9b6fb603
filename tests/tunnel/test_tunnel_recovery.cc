// Staying connected with the real programs: the client's link goes down and comes back, xray is
// killed, the server refuses every attempt, and the user disconnects during the back-off. Where
// the back-off's waits would only cost time, the recovery waits in a clock the test moves (the
// schedule itself is checked in tests/unit/test_recovery.cc).

#include <signal.h>

#include <chrono>
#include <regex>

#include "lab_session.h"
#include "support/manual_clock.h"
#include "support/run_task.h"

namespace zolvo::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The client's end of the lab's link ("2: zv0a1b2cc@if3: <...").
std::string clientLink() {
  // At least one veth must exist; only the first line of the output is used.
  const std::string links = check({"ip", "-o", "link", "show", "type", "veth"});
  // In the example above, ": " is found at 1, so the name starts at 3. The "@" stands at 12, which
  // gives the nine characters "zv0a1b2cc". A name without a peer part ends at the ":" instead.
  const auto start = links.find(": ") + 2;
  return links.substr(start, links.find_first_of("@:", start) - start);
}

// The steady clock does not follow changes of the system time; the fraction of a millisecond is
// cut off.
long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(TunnelTest, ALinkDownForAFewSecondsThenUpIsConnectedAgain) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    // The watch has to be on for a change of network to be noticed. The other tests here do
    // without it, because they end xray, which the engine reports itself.
    session.state.watchConnection();
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    expectThroughTheServer(world());

    const std::string link = clientLink();
    check({"ip", "link", "set", link, "down"});
    ASSERT_TRUE(session.recovering()) << "the dead tunnel went unnoticed";
    // During a recovery the user sees `connecting`, not an error.
    EXPECT_EQ(session.state.status.state, VpnState::connecting);
    // The loop keeps running while the link is down, so attempts can be made and fail in this
    // time.
    test::runLoopFor(4s);
    check({"ip", "link", "set", link, "up"});
    // The default route went with the link; the system's network service would bring it back.
    check({"ip", "route", "replace", "default", "via", world().serverAddress});
    // Taken once both link and route are back, so the printed time leaves out the four seconds
    // without a link.
    const auto up = Clock::now();
    ASSERT_TRUE(session.recoveryEnded(90s));
    const long long took = millisecondsSince(up);
    ASSERT_EQ(session.state.status.state, VpnState::connected)
        << session.state.status.message.value_or("") << "\n"
        << explain(*session.engine);
    std::printf("link up to connected again: %lld ms\n", took);
    expectThroughTheServer(world());
    const std::string report = session.recoveryReport();
    EXPECT_TRUE(report.starts_with("Подключение восстановлено (")) << report;
    // The two checks leave the text between the brackets open, since it varies from run to run.
    EXPECT_NE(report.find(") после смены сети ("), std::string::npos) << report;
    session.end();
  });
}

TEST_F(TunnelTest, KilledXrayIsBroughtBack) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    // SIGKILL cannot be caught, so xray has no chance to end in an orderly way.
    kill(session.engine->xrayProcess()->pid(), SIGKILL);
    ASSERT_TRUE(session.recovering());
    ASSERT_TRUE(session.recoveryEnded(60s));
    ASSERT_EQ(session.state.status.state, VpnState::connected)
        << session.state.status.message.value_or("") << "\n"
        << explain(*session.engine);
    expectThroughTheServer(world());
    const std::string report = session.recoveryReport();
    // The code is the negated signal number, 9 for SIGKILL. The server was reachable all along, so
    // exactly one attempt must do.
    EXPECT_NE(report.find(") после завершения программы (xray неожиданно завершился (код -9)), "
                          "попыток: 1, "),
              std::string::npos)
        << report;
    session.end();
  });
}

TEST_F(TunnelTest, AServerRefusingEveryAttemptIsGivenUp) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    auto clock = std::make_shared<test::ManualClock>();
    session.state.recovery.useClock(clock);
    RefusedServer refused(world());
    kill(session.engine->xrayProcess()->pid(), SIGKILL);
    ASSERT_TRUE(session.recovering());
    ASSERT_TRUE(test::runPassingWaits(
        *clock, [&] { return !session.state.recovery.active(); }, 60s));
    EXPECT_EQ(session.state.status.state, VpnState::error);
    EXPECT_EQ(session.state.status, session.engine->status());
    const std::string report = session.recoveryReport();
    // Every attempt of the schedule was made with the real programs.
    EXPECT_EQ(LabSession::attemptsIn(report), 7) << report;
    EXPECT_TRUE(report.starts_with("Ошибка подключения (")) << report;
    EXPECT_NE(report.find(" · не восстановлено после завершения программы ("), std::string::npos)
        << report;
    session.end();
  });
}

TEST_F(TunnelTest, ADisconnectDuringTheBackOffEndsAtOnce) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    auto clock = std::make_shared<test::ManualClock>();
    session.state.recovery.useClock(clock);
    RefusedServer refused(world());
    StatusLog log(*session.engine);
    kill(session.engine->xrayProcess()->pid(), SIGKILL);
    ASSERT_TRUE(session.recovering());
    // The first attempt has failed: the recovery waits for the next.
    ASSERT_TRUE(test::runPassingWaits(
        *clock,
        [&] {
          const auto states = log.states();
          return std::count(states.begin(), states.end(), VpnState::error) == 2 && clock->waiting();
        },
        60s));
    const auto asked = clock->now();
    test::runTask(session.state.disconnect());
    ASSERT_TRUE(test::runLoopUntil(
        [&] { return session.state.status.state == VpnState::disconnected; }, 30s));
    EXPECT_FALSE(session.state.recovery.active());
    // No wait of the back-off passed, and its timer is gone: no attempt is left to come.
    EXPECT_EQ(clock->now(), asked);
    EXPECT_TRUE(test::runLoopUntil([&] { return !clock->waiting(); }));
    EXPECT_EQ(session.engine->status().state, VpnState::disconnected)
        << "an attempt came after the disconnect";
    session.end();
  });
}

}  // namespace
}  // namespace zolvo::tunnel
