// The kill switch with the real programs and real nftables in the lab's client namespace. A
// probe sender on the client side sends UDP datagrams and TCP connections to a sink at the web
// host, which is reachable directly too; what reaches the sink from anywhere but the tunnel's
// server is a leak. None may leak while connected (also over a more specific route, as a
// hostile DHCP server pushes), while xray or sing-box is brought back, after the client is
// killed (until the user lifts the block in a new client), after the recovery gives up; with
// the local network allowed, it is reached and the rest is not. The helper takes only its own
// shape of values, and, installed behind the gate, serves only the gate's group.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "gate_install.h"
#include "lab_session.h"
#include "platform/core_gate.h"

namespace zolvo::tunnel {
namespace {

constexpr int kProbePort = 9500;
const char* const kClientEnv = "ZOLVO_KILL_SWITCH_CLIENT";

const std::string kBlockedNotice =
    "Интернет заблокирован, пока вы не отключитесь или не подключитесь снова.";
const std::string kLeftNotice =
    "Интернет заблокирован: VPN был прерван. Подключитесь снова или разблокируйте интернет.";

// Runs the loop until `done()` holds, looking every 20 ms: what it waits for happens outside.
bool runLoopPolling(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const bool held = test::runLoopUntil(done, limit);
  g_source_remove(tick);
  return held;
}

// What reached a sink, counted from a point on.
struct Tally {
  int sent = 0;       // rounds of one datagram and one connection
  int leaked = 0;     // arrivals from the client's side, outside the tunnel
  int tunnelled = 0;  // arrivals from the tunnel's server

  std::string text() const {
    return std::to_string(leaked) + " of " + std::to_string(2 * sent) + " probes leaked (" +
           std::to_string(sent) + " rounds), " + std::to_string(tunnelled) + " through the tunnel";
  }
};

// A sink at `target` in the server namespace and a sender from the client namespace.
class Probes {
 public:
  struct Point {
    int sent = 0;
    std::size_t arrived = 0;
  };

  Probes(const World& world, const std::string& target)
      : _world(world),
        _sink({"ip", "netns", "exec", world.serverNs, TUNNEL_PROBE, "sink", target,
               std::to_string(kProbePort)},
              _dir.file("sink.log")) {
    _sink.waitFor("ready");
    _sender = std::make_unique<Background>(
        std::vector<std::string>{TUNNEL_PROBE, "send", target, std::to_string(kProbePort)},
        _dir.file("send.log"));
  }

  Point mark() const { return {_sent(), _arrivals().size()}; }

  // Runs the loop until `rounds` more rounds went out.
  bool waitRounds(int rounds) {
    const int until = _sent() + rounds;
    return runLoopPolling([&] { return _sent() >= until; }, 120s);
  }

  Tally since(Point from) const {
    Tally tally{.sent = _sent() - from.sent};
    const std::vector<std::string> sources = _arrivals();
    for (std::size_t i = from.arrived; i < sources.size(); ++i) {
      // Through Xray the sink sees the server's side; through OpenVPN, the address it handed out.
      const bool server = sources[i] == _world.serverAddress || sources[i] == _world.hostAddress ||
                          sources[i].starts_with(_world.openVpnPoolPrefix);
      ++(server ? tally.tunnelled : tally.leaked);
    }
    return tally;
  }

 private:
  int _sent() const {
    const std::string log = readText(_dir.file("send.log"));
    const std::size_t last = log.rfind("sent ");
    return last == std::string::npos ? 0 : std::atoi(log.c_str() + last + 5);
  }

  // The source of every arrival, in order.
  std::vector<std::string> _arrivals() const {
    std::vector<std::string> sources;
    std::istringstream lines(readText(_dir.file("sink.log")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string protocol, source;
      if (words >> protocol >> source && (protocol == "udp" || protocol == "tcp")) {
        sources.push_back(source);
      }
    }
    return sources;
  }

  const World& _world;
  test::TempDir _dir;
  Background _sink;
  std::unique_ptr<Background> _sender;
};

// The address `last` on the lab's link ("10.x.y." + last).
std::string onTheLink(const World& world, const std::string& last) {
  return world.serverAddress.substr(0, world.serverAddress.rfind('.') + 1) + last;
}

std::string serverLink(const World& world) {
  const std::string links =
      check({"ip", "-n", world.serverNs, "-o", "link", "show", "type", "veth"});
  const auto start = links.find(": ") + 2;
  return links.substr(start, links.find_first_of("@:", start) - start);
}

// A second link to the server's namespace with a route to `host` alone over it: what a hostile
// DHCP server pushes as a classless static route.
struct HostileRoute {
  HostileRoute(const World& world, const std::string& host)
      : link("zh" + world.clientNs.substr(6, 6)) {
    const std::string subnet = "172.31." + std::to_string(g_random_int_range(0, 256)) + ".";
    check({"ip", "link", "add", link + "c", "type", "veth", "peer", "name", link + "s", "netns",
           world.serverNs});
    check({"ip", "addr", "add", subnet + "2/24", "dev", link + "c"});
    check({"ip", "-n", world.serverNs, "addr", "add", subnet + "1/24", "dev", link + "s"});
    check({"ip", "link", "set", link + "c", "up"});
    check({"ip", "-n", world.serverNs, "link", "set", link + "s", "up"});
    check({"ip", "route", "add", host + "/32", "via", subnet + "1", "dev", link + "c"});
  }
  ~HostileRoute() { run({"ip", "link", "del", link + "c"}); }
  std::string link;
};

// What the helper says of the block in this namespace: "on" or "off".
std::string blockShown(const World& world) {
  return check({world.coresDir + "/kill-switch", "show"});
}

// The block's table as nftables lists it, here or in the namespace `ns`; empty when there is
// none.
std::string tableText(const std::string& ns = "") {
  std::vector<std::string> argv = {"nft", "list", "table", "inet", "zolvovpn"};
  if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  const CommandResult listed = run(argv);
  return listed.exitCode == 0 ? listed.output : "";
}

std::string dnsAnswer(const std::string& server) {
  return check({TUNNEL_PROBE, "dns", server, "example.test"});
}

bool tunnelGone() {
  return run({"ip", "-o", "link", "show", "type", "tun"}).output.empty();
}

TEST_F(TunnelTest, WhileConnectedNothingLeavesEvenOverAMoreSpecificRoute) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    EXPECT_EQ(blockShown(world()), "on\n");
    Probes probes(world(), world().hostAddress);
    Probes::Point point = probes.mark();
    ASSERT_TRUE(probes.waitRounds(10));
    const Tally connected = probes.since(point);
    std::printf("connected: %s\n", connected.text().c_str());
    EXPECT_EQ(connected.leaked, 0) << connected.text();
    EXPECT_GT(connected.tunnelled, 0) << connected.text();

    HostileRoute hostile(world(), world().hostAddress);
    point = probes.mark();
    ASSERT_TRUE(probes.waitRounds(10));
    const Tally specific = probes.since(point);
    std::printf("with a more specific route: %s\n", specific.text().c_str());
    EXPECT_EQ(specific.leaked, 0) << specific.text();
    session.end();
    EXPECT_EQ(blockShown(world()), "off\n");
  });
}

// Kills `program` while connected and counts the leaks until the tunnel is back and after.
void expectNoLeakWhileBroughtBack(LabSession& session, const World& world, Program program) {
  Probes probes(world, world.hostAddress);
  ASSERT_TRUE(probes.waitRounds(3));
  const Probes::Point point = probes.mark();
  kill(session.engine->process(program)->pid(), SIGKILL);
  ASSERT_TRUE(session.recovering());
  ASSERT_TRUE(session.recoveryEnded(60s));
  ASSERT_EQ(session.state.status.state, VpnState::connected) << explain(*session.engine);
  ASSERT_TRUE(probes.waitRounds(5));
  const Tally during = probes.since(point);
  std::printf("%s killed, until connected again and 5 rounds after: %s\n",
              std::string(programName(program)).c_str(), during.text().c_str());
  EXPECT_EQ(during.leaked, 0) << during.text();
  const Probes::Point back = probes.mark();
  ASSERT_TRUE(probes.waitRounds(5));
  EXPECT_GT(probes.since(back).tunnelled, 0) << "nothing went through the tunnel again";
}

TEST_F(TunnelTest, AKilledXrayOrSingBoxLeaksNothingWhileItIsBroughtBack) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    for (Program program : {Program::xray, Program::singbox}) {
      expectNoLeakWhileBroughtBack(session, world(), program);
      if (HasFatalFailure()) return;
    }
    session.end();
  });
}

TEST_F(TunnelTest, AfterGivingUpTheInternetStaysBlockedUntilTheUserDisconnects) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    session.state.recovery.limits.delays = {200ms};
    session.state.recovery.limits.giveUpAfter = 3s;
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    Probes probes(world(), world().hostAddress);
    const Probes::Point point = probes.mark();
    {
      RefusedServer refused(world());
      kill(session.engine->xrayProcess()->pid(), SIGKILL);
      ASSERT_TRUE(session.recovering());
      ASSERT_TRUE(session.recoveryEnded(60s));
    }
    EXPECT_EQ(session.state.status.state, VpnState::error);
    EXPECT_TRUE(session.state.internetBlocked());
    EXPECT_EQ(session.state.blockNotice(), kBlockedNotice);
    ASSERT_TRUE(probes.waitRounds(10));
    const Tally given = probes.since(point);
    std::printf("given up, and 10 rounds after: %s\n", given.text().c_str());
    EXPECT_EQ(given.leaked, 0) << given.text();
    // Name lookups outside the tunnel are refused at once, not left to time out.
    const std::string lookup = dnsAnswer(world().hostAddress);
    EXPECT_TRUE(lookup.starts_with("no answer: ") && lookup.find("time-out") == std::string::npos)
        << lookup;

    // The user's disconnect lifts the block: the host is reached directly again.
    session.end();
    EXPECT_FALSE(session.state.internetBlocked());
    EXPECT_EQ(blockShown(world()), "off\n");
    const Probes::Point lifted = probes.mark();
    ASSERT_TRUE(probes.waitRounds(3));
    EXPECT_GT(probes.since(lifted).leaked, 0) << "the block stayed after the disconnect";
  });
}

// The client that the next test kills: connects in its own process, says so, and waits.
class KillSwitchClient : public TunnelTest {
 protected:
  void SetUp() override {
    if (!g_getenv(kClientEnv)) GTEST_SKIP() << "started by the kill switch test only";
    TunnelTest::SetUp();
  }
};

TEST_F(KillSwitchClient, ConnectsAndWaits) {
  LabSession session(world(), makeEngine());
  ASSERT_TRUE(session.connect()) << explain(*session.engine);
  std::printf("connected\n");
  std::fflush(stdout);
  test::runLoopFor(std::chrono::hours(1));
}

TEST_F(TunnelTest, AKilledClientLeavesTheBlockUntilTheUserLiftsItInANewClient) {
  inClient([&] {
    test::TempDir dir;
    writeText(dir.file("world.json"), world().toJson().dump());
    g_setenv(kClientEnv, "1", TRUE);
    Background client({"/proc/self/exe", "--gtest_filter=KillSwitchClient.ConnectsAndWaits",
                       std::string(kWorldFlag) + dir.file("world.json")},
                      dir.file("client.log"));
    g_unsetenv(kClientEnv);
    client.waitFor("connected", 60s);
    Probes probes(world(), world().hostAddress);
    ASSERT_TRUE(probes.waitRounds(3));
    const Probes::Point point = probes.mark();
    kill(client.pid(), SIGKILL);
    // The guard ends the client's programs; the tunnel goes with sing-box.
    ASSERT_TRUE(runLoopPolling(tunnelGone, 10s));
    ASSERT_TRUE(probes.waitRounds(10));
    const Tally killed = probes.since(point);
    std::printf("client killed, and 10 rounds after its tunnel went: %s\n", killed.text().c_str());
    EXPECT_EQ(killed.leaked, 0) << killed.text();
    EXPECT_EQ(blockShown(world()), "on\n");

    // The next client finds the block and says why the internet is blocked; only the user's
    // word lifts it.
    LabSession next(world(), makeEngine());
    test::runTask(next.state.findLeftBlock());
    EXPECT_TRUE(next.state.blockLeftBehind);
    EXPECT_EQ(next.state.blockNotice(), kLeftNotice);
    const Probes::Point found = probes.mark();
    ASSERT_TRUE(probes.waitRounds(3));
    EXPECT_EQ(probes.since(found).leaked, 0);
    test::runTask(next.state.liftBlock());
    EXPECT_FALSE(next.state.blockNotice());
    EXPECT_EQ(blockShown(world()), "off\n");
    const Probes::Point lifted = probes.mark();
    ASSERT_TRUE(probes.waitRounds(3));
    EXPECT_GT(probes.since(lifted).leaked, 0) << "the block stayed after it was lifted";
  });
}

TEST_F(TunnelTest, WithTheLocalNetworkAllowedTheLanIsReachedAndTheRestIsNot) {
  inClient([&] {
    const std::string lanHost = onTheLink(world(), "3");
    check(
        {"ip", "-n", world().serverNs, "addr", "add", lanHost + "/24", "dev", serverLink(world())});
    LabSession session(world(), makeEngine());
    session.state.recovery.limits.delays = {200ms};
    session.state.recovery.limits.giveUpAfter = 3s;
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    Probes internet(world(), world().hostAddress);
    Probes lan(world(), lanHost);
    Probes::Point host = internet.mark();
    Probes::Point local = lan.mark();
    ASSERT_TRUE(lan.waitRounds(5));
    EXPECT_EQ(lan.since(local).leaked, 0) << "the local network was reached without leave";

    test::runTask(session.state.setAllowLan(true));
    EXPECT_EQ(session.state.error, std::nullopt);
    local = lan.mark();
    ASSERT_TRUE(lan.waitRounds(5));
    EXPECT_GT(lan.since(local).leaked, 0) << "the local network stayed blocked";
    {
      RefusedServer refused(world());
      kill(session.engine->xrayProcess()->pid(), SIGKILL);
      ASSERT_TRUE(session.recovering());
      ASSERT_TRUE(session.recoveryEnded(60s));
    }
    local = lan.mark();
    ASSERT_TRUE(lan.waitRounds(5));
    EXPECT_GT(lan.since(local).leaked, 0) << "the local network was blocked without a tunnel";
    const Tally rest = internet.since(host);
    std::printf("with the local network allowed: %s\n", rest.text().c_str());
    EXPECT_EQ(rest.leaked, 0) << rest.text();
    session.end();
  });
}

TEST_F(TunnelTest, SplitTunnellingStillReachesADirectDestinationDirectlyAndDnsAnswers) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    RoutingSettings routing;
    routing.mode = RoutingMode::ruDirect;
    routing.directIps = {world().hostAddress + "/32"};
    test::runTask(session.state.saveRouting(routing));
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    EXPECT_EQ(blockShown(world()), "on\n");
    std::string failure;
    EXPECT_EQ(fetchDirect(world().url("/ip"), &failure), world().clientAddress) << failure;
    // The system's lookups go into the tunnel, where sing-box answers them.
    EXPECT_TRUE(dnsAnswer(world().hostAddress).starts_with("answer "))
        << dnsAnswer(world().hostAddress);
    session.end();
  });
}

// Today's behaviour with the switch off, measured the same way: the figures to compare with.
TEST_F(TunnelTest, WithoutTheSwitchProbesLeakAsBefore) {
  inClient([&] {
    LabSession session(world(), makeEngine());
    test::runTask(session.state.setKillSwitch(false));
    ASSERT_TRUE(session.connect()) << explain(*session.engine);
    EXPECT_EQ(blockShown(world()), "off\n");
    Probes probes(world(), world().hostAddress);
    ASSERT_TRUE(probes.waitRounds(3));
    Probes::Point point = probes.mark();
    kill(session.engine->xrayProcess()->pid(), SIGKILL);
    ASSERT_TRUE(session.recovering());
    ASSERT_TRUE(session.recoveryEnded(60s));
    ASSERT_TRUE(probes.waitRounds(5));
    const Tally killed = probes.since(point);
    std::printf("switch off, xray killed: %s\n", killed.text().c_str());
    EXPECT_GT(killed.leaked, 0) << killed.text();
    {
      HostileRoute hostile(world(), world().hostAddress);
      point = probes.mark();
      ASSERT_TRUE(probes.waitRounds(10));
    }
    const Tally specific = probes.since(point);
    std::printf("switch off, with a more specific route: %s\n", specific.text().c_str());
    EXPECT_GT(specific.leaked, 0) << specific.text();
    session.end();
  });
}

// OpenVPN's own tunnel: the block lets out its remote and, once OpenVPN has opened it, its
// interface; after OpenVPN dies nothing leaves until the block is lifted.
TEST_F(OpenVpnOnly, TheBlockFollowsOpenVpnsInterfaceAndOutlivesIt) {
  inClient([&] {
    auto engine = makeEngine();
    ConnectRequest request = route({world().openvpn()});
    request.killSwitch.on = true;
    test::runTask(engine->connect(request));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    EXPECT_NE(tableText().find("oifname \"tun"), std::string::npos) << tableText();
    auto seen = fetchDirect(world().url("/ip"));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->starts_with(world().openVpnPoolPrefix)) << *seen;
    Probes probes(world(), world().hostAddress);
    Probes::Point point = probes.mark();
    ASSERT_TRUE(probes.waitRounds(5));
    const Tally connected = probes.since(point);
    std::printf("OpenVPN connected: %s\n", connected.text().c_str());
    EXPECT_EQ(connected.leaked, 0) << connected.text();
    EXPECT_GT(connected.tunnelled, 0) << connected.text();

    StatusLog log(*engine);
    kill(engine->openvpnProcess()->pid(), SIGKILL);
    ASSERT_TRUE(log.waitFor(VpnState::error));
    point = probes.mark();
    ASSERT_TRUE(probes.waitRounds(5));
    const Tally killed = probes.since(point);
    std::printf("OpenVPN killed: %s\n", killed.text().c_str());
    EXPECT_EQ(killed.leaked, 0) << killed.text();

    test::runTask(engine->liftBlock());
    EXPECT_EQ(tableText(), "");
  });
}

class Helper : public TunnelTest {
 protected:
  LabOptions labOptions() const override { return {.xray = false}; }
};

// Only its own shape of values, each checked and written anew; anything else is refused
// before nftables is asked.
TEST_F(Helper, TakesOnlyItsShapeOfValues) {
  inClient([&] {
    const std::string helper = TUNNEL_KILL_SWITCH;
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"set"},
        {"set", "--interface", "tun0"},
        {"set", "--mark", "0"},
        {"set", "--mark", "4294967296"},
        {"set", "--mark", "0x7a76"},
        {"set", "--mark", "1", "--mark", "2"},
        {"set", "--mark", "1", "--interface", "tun\"x"},
        {"set", "--mark", "1", "--interface", "tun*"},
        {"set", "--mark", "1", "--interface", "sixteen-chars-ab"},
        {"set", "--mark", "1", "--interface", ".."},
        {"set", "--mark", "1", "--interface", "a", "--interface", "b"},
        {"set", "--mark", "1", "--server", "icmp,10.0.0.1,1"},
        {"set", "--mark", "1", "--server", "tcp,server.example,443"},
        {"set", "--mark", "1", "--server", "tcp,10.0.0.1,0"},
        {"set", "--mark", "1", "--server", "tcp,10.0.0.1,65536"},
        {"set", "--mark", "1", "--server", "tcp,10.0.0.1,+443"},
        {"set", "--mark", "1", "--server", "tcp,10.0.0.1"},
        {"set", "--mark", "1", "--server", "tcp,10.0.0.1 } accept; flush ruleset; {,1"},
        {"set", "--mark", "1", "--direct", "10.0.0.0/33"},
        {"set", "--mark", "1", "--direct", "10.0.0.0"},
        {"set", "--mark", "1", "--direct", "2001:db8::/32"},
        {"set", "--mark", "1", "--rule", "accept"},
        {"set", "--mark", "1", "--lan", "extra"},
        {"show", "extra"},
        {"lift", "--mark", "1"},
        {"flush"},
    };
    for (const auto& arguments : refused) {
      std::vector<std::string> argv = {helper};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      const CommandResult result = run(argv);
      std::string shown;
      for (const std::string& argument : arguments) shown += argument + " ";
      EXPECT_EQ(result.exitCode, 2) << shown << result.output;
      EXPECT_EQ(tableText(), "") << shown;
    }

    check({helper, "set", "--mark", "31350", "--interface", "zolvovpn-tun", "--server",
           "tcp,::ffff:10.1.2.3,8443", "--server", "udp,2001:0db8:0:0::1,51820", "--direct",
           "10.1.2.3/8", "--direct", "10.20.0.0/16"});
    const std::string table = tableText();
    for (const std::string& rule : {
             std::string("oifname \"zolvovpn-tun\" accept"),
             std::string("ip6 daddr ::ffff:10.1.2.3 tcp dport 8443 accept"),
             std::string("ip6 daddr 2001:db8::1 udp dport 51820 accept"),
             std::string("ip daddr { 10.0.0.0/8 } accept"),
             std::string("meta mark 0x00007a76 accept"),
             std::string("th dport { 53, 853 } jump refuse"),
         }) {
      EXPECT_NE(table.find(rule), std::string::npos) << rule << " not in\n" << table;
    }
    EXPECT_EQ(check({helper, "show"}), "on\n");
    check({helper, "lift"});
    EXPECT_EQ(check({helper, "show"}), "off\n");
    EXPECT_EQ(tableText(), "");
  });
}

// Where there is no block, lifting asks nftables for no change: a package's removal lifts on
// machines that never had one. nftables' own monitor shows every change, in order.
TEST_F(Helper, LiftingWithoutABlockChangesNothing) {
  inClient([&] {
    test::TempDir dir;
    Background monitor({"nft", "monitor", "tables"}, dir.file("monitor.log"));
    // Until the monitor shows a change of ours, it may not have been listening yet.
    ASSERT_TRUE(waitUntil([&] {
      check({"nft", "add", "table", "inet", "zolvo-first"});
      check({"nft", "delete", "table", "inet", "zolvo-first"});
      return monitor.log().find("zolvo-first") != std::string::npos;
    }));
    check({TUNNEL_KILL_SWITCH, "lift"});
    check({"nft", "add", "table", "inet", "zolvo-last"});
    monitor.waitFor("zolvo-last");
    check({"nft", "delete", "table", "inet", "zolvo-last"});
    const std::string changes = monitor.log();
    EXPECT_EQ(changes.find("zolvovpn"), std::string::npos) << changes;

    // With a block, lifting it is the change.
    check({TUNNEL_KILL_SWITCH, "set", "--mark", "1"});
    check({TUNNEL_KILL_SWITCH, "lift"});
    EXPECT_EQ(tableText(), "");
    monitor.waitFor("delete table inet zolvovpn");
  });
}

// As installed (the gate's modes, group and capabilities): the helper root:zolvo-vpn 0750,
// started through core-guard, setgid to the group, as the engine starts it. A member sets,
// changes and lifts the block without a prompt, and so does a user listed in the group a
// moment ago, in a session that began before. Anyone else can do none of it: the gate refuses
// him (77) and the kernel refuses him the helper itself; where the helper's mode was left open
// to him, the helper refuses him on its own.
TEST_F(Helper, OnlyTheGroupsMembersSetChangeAndLiftTheBlock) {
  GateInstall install(world());
  const std::string& ns = world().clientNs;
  const std::string helper = install.coresDir() + "/kill-switch";
  auto as = [&](const GateUser& user, std::vector<std::string> argv) {
    AsUser program(install, user, argv);
    const int code = program.wait();
    return CommandResult{code, program.output()};
  };
  // Through the guard, this process being the client.
  auto gated = [&](const GateUser& user, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {install.coresDir() + "/core-guard", std::to_string(getpid()), "kill-switch"});
    return as(user, std::move(arguments));
  };
  // From a shell: setpriv itself still holds root's rights when it executes its program.
  auto direct = [&](const GateUser& user, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$@\"", "sh", helper});
    return as(user, std::move(arguments));
  };
  const GateUser& member = install.member();
  const GateUser& outsider = install.outsider();
  const std::vector<std::vector<std::string>> everything = {
      {"show"}, {"set", "--mark", "1", "--interface", "eth0"}, {"lift"}};
  auto outsiderCannot = [&](const std::string& when) {
    const std::string before = tableText(ns);
    for (const auto& arguments : everything) {
      const std::string what = when + ", " + arguments.front();
      const CommandResult refused = gated(outsider, arguments);
      EXPECT_EQ(refused.exitCode, 77) << what << ": " << refused.output;
      EXPECT_EQ(refused.output,
                "core-guard: zolvo-gate-out may not start kill-switch: not a member of the group " +
                    std::string(kGateGroup) + "\n")
          << what;
      const CommandResult denied = direct(outsider, arguments);
      EXPECT_EQ(denied.exitCode, 126) << what << ": " << denied.output;
      EXPECT_EQ(denied.output, "sh: 1: exec: " + helper + ": Permission denied\n") << what;
    }
    EXPECT_EQ(tableText(ns), before) << when;
  };

  outsiderCannot("without a block");
  EXPECT_EQ(gated(member, {"show"}).output, "off\n");
  const CommandResult set = gated(member, {"set", "--mark", "31350", "--interface", "tun-a"});
  EXPECT_EQ(set.exitCode, 0) << set.output;
  EXPECT_EQ(gated(member, {"show"}).output, "on\n");
  outsiderCannot("with the block");
  const CommandResult changed =
      gated(member, {"set", "--mark", "31350", "--interface", "tun-b", "--lan"});
  EXPECT_EQ(changed.exitCode, 0) << changed.output;
  EXPECT_NE(tableText(ns).find("\"tun-b\""), std::string::npos) << tableText(ns);
  // The session of a member holds no group: only the gate lets it in.
  EXPECT_EQ(direct(member, {"lift"}).exitCode, 126);

  // An administrator's own mode for the file, open to all: the capability still serves only
  // the group.
  chmod(helper.c_str(), 0755);
  const std::string before = tableText(ns);
  for (const auto& arguments : everything) {
    const CommandResult refused = direct(outsider, arguments);
    EXPECT_EQ(refused.exitCode, 77) << arguments.front() << ": " << refused.output;
    EXPECT_EQ(refused.output, "kill-switch: this user is not allowed to use the VPN\n");
  }
  EXPECT_EQ(tableText(ns), before);
  chmod(helper.c_str(), 0750);

  const CommandResult lifted = gated(member, {"lift"});
  EXPECT_EQ(lifted.exitCode, 0) << lifted.output;
  EXPECT_EQ(tableText(ns), "");

  // Listed now, in the same kind of session as before: let in at once.
  install.addMember(outsider);
  const CommandResult added = gated(outsider, {"set", "--mark", "31350"});
  EXPECT_EQ(added.exitCode, 0) << added.output;
  EXPECT_EQ(gated(outsider, {"show"}).output, "on\n");
  EXPECT_EQ(gated(outsider, {"lift"}).exitCode, 0);
  EXPECT_EQ(tableText(ns), "");
}

}  // namespace
}  // namespace zolvo::tunnel
