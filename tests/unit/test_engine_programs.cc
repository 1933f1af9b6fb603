// The desktop engine's attempts, supervision and clean-up, driven with small stand-in programs
// (stand_ins/) that keep the cores' contract: Xray's ports, sing-box's TUN address, an end on
// SIGTERM. The whole test runs in a network namespace of its own (as an
// ordinary user inside a user namespace), so the fixed ports and the interfaces are its own.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/spawn.h"
#include "platform/desktop_engine.h"
#include "platform/net_interfaces.h"
#include "support/files.h"
#include "support/local_server.h"
#include "support/loopback_listener.h"
#include "support/run_program.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace zolvo {
namespace {

using namespace std::chrono_literals;

bool gIsolated = false;

// Into a network namespace with loopback up, before any thread starts.
bool isolate() {
  // The ids are read before unshare: inside a new user namespace that has no mapping yet, the
  // calls would return the overflow id instead of the real one.
  const bool root = geteuid() == 0;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // An ordinary user may not create a network namespace alone. With CLONE_NEWUSER in the same call
  // the kernel makes the user namespace first, and that grants the rights the network one needs.
  if (unshare(CLONE_NEWNET | (root ? 0 : CLONE_NEWUSER)) != 0) return false;
  if (!root) {
    // The kernel refuses an unprivileged write to gid_map until setgroups is denied, so this line
    // has to come before the gid mapping.
    test::writeFile("/proc/self/setgroups", "deny");
    // The fields are the id inside, the id outside and the length: "0 1000 1" makes user 1000
    // appear as root within the namespace, and maps nobody else.
    test::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    test::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  return test::runProgram({"ip", "link", "set", "lo", "up"}).exitCode == 0;
}

// Reading stops at the end of the text or at the first thing that is not a number, so empty text
// gives an empty list.
std::vector<int> pidsIn(const std::string& file) {
  std::vector<int> pids;
  std::istringstream lines(test::readAll(file));
  for (int pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

bool alive(int pid) {
  // A zombie has been reaped by nobody yet but runs no more.
  const std::string stat = test::readAll("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program name in parentheses, as in "812 (xray) Z 1". Empty text
  // means the process has no entry in /proc any more.
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// What the stand-in sing-box makes in place of the TUN interface.
bool tunAddressPresent() {
  for (const NetInterface& interface : listInterfaces()) {
    for (const std::string& address : interface.addresses) {
      if (address == "172.19.0.1") return true;
    }
  }
  return false;
}

class EnginePrograms : public testing::Test {
 protected:
  void SetUp() override {
    if (!gIsolated) GTEST_SKIP() << "no network namespace of its own here";
    std::filesystem::create_directories(cores);
    for (const char* program : {"xray", "sing-box"}) {
      std::filesystem::copy_file(std::string(STAND_INS_DIR) + "/" + program, cores + "/" + program);
    }
    // A copy, not a link: the guard starts sing-box from the folder it runs from.
    std::filesystem::copy_file(CORE_GUARD, cores + "/core-guard");
    web.handle("/generate_204",
               [](SoupServerMessage* message) { test::respond(message, 204, ""); });
  }

  void TearDown() override {
    // Nothing a test started may stay.
    for (const char* program : {"xray", "sing-box"}) {
      for (int pid : started(program)) {
        // Waiting turns the loop, so the engine's own stop timers and exit watchers keep working
        // meanwhile. An id that is already gone passes at once.
        EXPECT_TRUE(test::runLoopUntil([&] { return !alive(pid); }, 10s))
            << program << " " << pid << " stayed";
        // The next test starts clean all the same.
        if (alive(pid)) kill(pid, SIGKILL);
      }
    }
    EXPECT_FALSE(tunAddressPresent());
    // The address belongs to the shared namespace: left on lo, it would make the next test's
    // tunAddressPresent true before its engine had done anything.
    if (tunAddressPresent()) test::runProgram({"ip", "addr", "del", "172.19.0.1/32", "dev", "lo"});
    // The watchers write their last lines once the exits are seen.
    test::runLoopFor(500ms);
  }

  // Kept until every program has ended and been watched to the end, as the engine of the
  // application lives for the whole process.
  DesktopVpnEngine* makeEngine() {
    // The vector owns the engines and the caller gets a plain pointer, which stays valid when the
    // vector grows because only the unique_ptrs move. Engines of one test share the support
    // directory and the cores.
    engines.push_back(
        std::make_unique<DesktopVpnEngine>(dir.file("support"), cores,
                                           ProbeTargets{.probeHost = "localhost",
                                                        .connectivityUrl = web.url("/generate_204"),
                                                        .ipEchoUrl = web.url("/ip")}));
    return engines.back().get();
  }

  // The mode has to be written before the program starts. A process already running keeps its
  // behaviour, which the linger test relies on when it switches back to "serve".
  void behave(const std::string& program, const std::string& mode) const {
    test::writeFile(cores + "/" + program + ".mode", mode);
  }
  // Ids stay listed after their processes end, in the order of the starts. A new start therefore
  // shows as a longer list.
  std::vector<int> started(const std::string& program) const {
    return pidsIn(cores + "/" + program + ".pids");
  }

  // The hop's address comes from the range reserved for documentation, so no real server is
  // involved.
  static ConnectRequest request() {
    ConnectRequest request;
    request.hops.push_back(EndpointConfig(Json{{"id", 1},
                                               {"protocol", "vless_ws"},
                                               {"name", "n"},
                                               {"address", "192.0.2.1"},
                                               {"port", 443},
                                               {"uuid", "0b8f2e3c-1a2b-4c5d-8e9f-001122334455"}}));
    return request;
  }

  // The order of these members matters: cores is built from dir, and destruction runs backwards,
  // so the engines go first while the web server and the directory still exist.
  test::TempDir dir;
  std::string cores = dir.file("cores");
  test::LocalServer web;
  std::vector<std::unique_ptr<DesktopVpnEngine>> engines;
};

// Records statuses from its construction on. Built after a connect, it leaves out that connect's
// statuses. The listener holds this object's address, so it must stay where it was made.
class Statuses {
 public:
  explicit Statuses(DesktopVpnEngine& engine)
      : _subscription(
            engine.statusStream().listen([this](const VpnStatus& s) { _seen.push_back(s); })) {}
  std::vector<VpnState> states() const {
    std::vector<VpnState> states;
    for (const VpnStatus& status : _seen) states.push_back(status.state);
    return states;
  }
  // More statuses than asked for also satisfy the wait; the exact sequence is compared separately
  // afterwards.
  bool reach(std::size_t count) {
    return test::runLoopUntil([&] { return _seen.size() >= count; }, 40s);
  }
  std::string text() const {
    std::string text;
    for (const VpnStatus& status : _seen) {
      text += std::to_string(int(status.state)) + " " + status.message.value_or("") + "\n";
    }
    return text;
  }

 private:
  // Declared before the subscription, so the list exists when the first status can arrive and is
  // destroyed only after listening has ended.
  std::vector<VpnStatus> _seen;
  async::BroadcastStream<VpnStatus>::Subscription _subscription;
};

using enum VpnState;

TEST_F(EnginePrograms, ConnectsAndDisconnectsWithTheStandIns) {
  auto engine = makeEngine();
  Statuses statuses(*engine);
  test::runTask(engine->connect(request()));
  ASSERT_EQ(engine->status().state, connected) << engine->status().message.value_or("");
  EXPECT_TRUE(tunAddressPresent());
  test::runTask(engine->disconnect());
  // The last statuses may reach the listener only after the disconnect task has returned, hence
  // the wait for all four.
  ASSERT_TRUE(statuses.reach(4));
  EXPECT_EQ(statuses.states(), (std::vector{connecting, connected, disconnecting, disconnected}));
  EXPECT_FALSE(engine->xrayProcess());
  EXPECT_FALSE(engine->singboxProcess());
}

TEST_F(EnginePrograms, DisconnectDuringEachWaitEndsTheAttemptSilently) {
  struct Case {
    const char* stage;
    const char* program;
    const char* mode;
    const char* waitsFor;  // the program whose start marks the wait
  };
  const Case cases[] = {
      {"port", "xray", "late", "xray"},
      {"interface", "sing-box", "no-tun", "sing-box"},
  };
  for (const Case& c : cases) {
    // Mode files survive from one round to the next, so both are reset before the one under test
    // is changed.
    behave("xray", "serve");
    behave("sing-box", "serve");
    behave(c.program, c.mode);
    auto engine = makeEngine();
    Statuses statuses(*engine);
    const std::size_t before = started(c.waitsFor).size();
    // Spawned, not run to its end: the connect has to be still waiting when the disconnect below
    // arrives.
    async::spawn(engine->connect(request()), "connect");
    ASSERT_TRUE(test::runLoopUntil([&] { return started(c.waitsFor).size() > before; }, 20s))
        << c.stage;
    // The program's start only marks the beginning of the wait; this pause lets the attempt get
    // into it.
    test::runLoopFor(300ms);
    test::runTask(engine->disconnect());
    test::runLoopFor(2500ms);  // what the abandoned attempt would still say
    // An abandoned attempt may add neither an error nor a connected status to the disconnect's own
    // two.
    EXPECT_EQ(statuses.states(), (std::vector{connecting, disconnecting, disconnected}))
        << c.stage << "\n"
        << statuses.text();
    for (int pid : started(c.waitsFor)) EXPECT_FALSE(alive(pid)) << c.stage;
  }
}

TEST_F(EnginePrograms, ConnectOverAConnectStopsTheFirstAttemptsPrograms) {
  behave("sing-box", "no-tun");
  auto engine = makeEngine();
  Statuses statuses(*engine);
  async::spawn(engine->connect(request()), "first connect");
  ASSERT_TRUE(test::runLoopUntil([&] { return !started("sing-box").empty(); }, 20s));
  // Taken before the second connect adds its own ids. Once sing-box is listed, xray is too, since
  // it starts first.
  const std::vector<int> first = {started("xray").at(0), started("sing-box").at(0)};
  behave("sing-box", "serve");
  test::runTask(engine->connect(request()));
  EXPECT_EQ(engine->status().state, connected) << engine->status().message.value_or("");
  for (int pid : first) EXPECT_FALSE(alive(pid));
  test::runLoopFor(1s);
  // The replaced attempt leaves a single trace, its "connecting": no disconnecting or error stands
  // between the two attempts.
  EXPECT_EQ(statuses.states(), (std::vector{connecting, connecting, connected})) << statuses.text();
  test::runTask(engine->disconnect());
}

TEST_F(EnginePrograms, ADisconnectsCleanUpLeavesTheNextConnectAlone) {
  auto engine = makeEngine();
  test::runTask(engine->connect(request()));
  ASSERT_EQ(engine->status().state, connected);
  Statuses statuses(*engine);
  // The disconnect is still stopping the programs when the next connect starts.
  async::spawn(engine->disconnect(), "disconnect");
  async::spawn(engine->connect(request()), "connect");
  ASSERT_TRUE(test::runLoopUntil([&] { return engine->status().state == connected; }, 30s))
      << statuses.text();
  // These handles name the second attempt's processes. Checking the same ones after the pause
  // means that a replacement started in the meantime would not hide a stop.
  const auto xray = engine->xrayProcess();
  const auto singbox = engine->singboxProcess();
  // Longer than any stop waits for.
  test::runLoopFor(6s);
  EXPECT_EQ(engine->status().state, connected);
  ASSERT_TRUE(xray && singbox);
  EXPECT_FALSE(xray->hasExited());
  EXPECT_FALSE(singbox->hasExited());
  EXPECT_EQ(statuses.states(), (std::vector{disconnecting, connecting, connected}))
      << statuses.text();
  test::runTask(engine->disconnect());
}

TEST_F(EnginePrograms, ALateExitOfAnEarlierAttemptsProgramLeavesTheTunnelUp) {
  behave("sing-box", "linger");
  auto engine = makeEngine();
  test::runTask(engine->connect(request()));
  ASSERT_EQ(engine->status().state, connected);
  const int lingering = started("sing-box").at(0);
  behave("sing-box", "serve");
  // The first sing-box ends 25 s after SIGTERM: after the disconnect's and the next connect's
  // waits for it (5 s each), while the second tunnel is up.
  test::runTask(engine->disconnect());
  test::runTask(engine->connect(request()));
  ASSERT_EQ(engine->status().state, connected) << engine->status().message.value_or("");
  // Guards the scenario: the two waits take about 10 s of the 25, so some 15 s remain, which the
  // 30 s limit below covers.
  ASSERT_TRUE(alive(lingering));
  // Listening starts only now, so anything recorded comes from the late exit.
  Statuses statuses(*engine);
  ASSERT_TRUE(test::runLoopUntil([&] { return !alive(lingering); }, 30s));
  test::runLoopFor(2500ms);
  EXPECT_EQ(engine->status().state, connected);
  EXPECT_TRUE(statuses.states().empty()) << statuses.text();
  EXPECT_TRUE(engine->xrayProcess() && engine->singboxProcess());
  test::runTask(engine->disconnect());
}

TEST_F(EnginePrograms, AProgramEndingWhileConnectedIsReportedOnce) {
  auto engine = makeEngine();
  test::runTask(engine->connect(request()));
  ASSERT_EQ(engine->status().state, connected);
  Statuses statuses(*engine);
  // Ends the process directly and not through disconnect, so that the engine meets an exit it did
  // not ask for.
  engine->xrayProcess()->terminate();
  ASSERT_TRUE(statuses.reach(1));
  test::runLoopFor(1s);
  ASSERT_EQ(statuses.states(), std::vector{error});
  // Only the beginning is compared, because the exit code that follows depends on how the program
  // ended.
  EXPECT_TRUE(engine->status().message.value_or("").starts_with("xray неожиданно завершился (код "))
      << engine->status().message.value_or("");
  EXPECT_TRUE(test::runLoopUntil([&] { return !engine->singboxProcess(); }, 10s));
}

TEST_F(EnginePrograms, XrayThatEndsAtStartFailsTheConnect) {
  behave("xray", "exit");
  auto engine = makeEngine();
  test::runTask(engine->connect(request()));
  // A failed connect does not throw to its caller; the task ends normally and the failure is found
  // in the status.
  EXPECT_EQ(engine->status().message, "Exception: xray завершился при запуске — проверьте конфиг");
  EXPECT_TRUE(started("sing-box").empty());
}

TEST_F(EnginePrograms, APortTakenByAnotherProgramIsNamed) {
  for (std::uint16_t port : {10808, 10809}) {
    const int taken = test::listenOnLoopback(port);
    ASSERT_GE(taken, 0);
    auto engine = makeEngine();
    test::runTask(engine->connect(request()));
    // Freed before the next round, which would otherwise find 10808 taken as well and name the
    // wrong port.
    close(taken);
    EXPECT_EQ(engine->status().message,
              "Exception: Порт 127.0.0.1:" + std::to_string(port) +
                  " занят другой программой. Закройте её и подключитесь снова");
    EXPECT_TRUE(started("xray").empty());
  }
}

// The OpenVPN route with a stand-in OpenVPN in the cores directory, run as `script` (a shell
// script) with OpenVPN's arguments. Its management peer (support/management_peer.c) speaks
// OpenVPN's side of the socket whose path the configuration names.
class OpenVpnPrograms : public EnginePrograms {
 protected:
  void standIn(const std::string& script) const {
    test::writeFile(cores + "/openvpn",
                    "#!/bin/sh\n"
                    "socket=$(sed -n 's/^management \"\\(.*\\)\" unix$/\\1/p' \"$2\")\n"
                    "peer=" MANAGEMENT_PEER "\n" +
                        script,
                    0755);
  }
  static ConnectRequest openVpnRoute() {
    ConnectRequest request;
    request.hops.push_back(EndpointConfig(Json{{"id", 2},
                                               {"protocol", "openvpn"},
                                               {"name", "o"},
                                               {"address", "192.0.2.2"},
                                               {"port", 1194},
                                               {"ovpn", "client\nremote 192.0.2.2 1194\n"}}));
    return request;
  }
  std::string openVpnLog() const { return test::readAll(dir.file("support/logs/openvpn.log")); }
};

TEST_F(OpenVpnPrograms, ConnectsAndStopsThroughTheManagementSocket) {
  standIn("exec \"$peer\" \"$socket\" tunnel\n");
  auto engine = makeEngine();
  Statuses statuses(*engine);
  test::runTask(engine->connect(openVpnRoute()));
  ASSERT_EQ(engine->status().state, connected) << engine->status().message.value_or("");
  test::runTask(engine->checkConnection());
  // The socket goes once OpenVPN is connected to it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("support/openvpn.sock")));
  test::runTask(engine->disconnect());
  EXPECT_FALSE(engine->openvpnProcess());
  ASSERT_TRUE(statuses.reach(4));
  EXPECT_EQ(statuses.states(), (std::vector{connecting, connected, disconnecting, disconnected}));
  const std::string log = openVpnLog();
  for (const char* line : {"got: state", "got: signal SIGTERM", "closed"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(OpenVpnPrograms, APasswordTheConfigurationLacksFailsTheConnectAtOnce) {
  standIn("exec \"$peer\" \"$socket\" password\n");
  auto engine = makeEngine();
  test::runTask(engine->connect(openVpnRoute()));
  EXPECT_EQ(engine->status().message,
            "Exception: OpenVPN запросил пароль, которого нет в конфигурации (Need 'Auth' "
            "username/password)");
  EXPECT_FALSE(engine->openvpnProcess());
}

TEST_F(OpenVpnPrograms, AnEndBeforeTheTunnelSaysWhy) {
  // The user is not root: OpenVPN goes through pkexec, here a stand-in that keeps its contract
  // (it runs the program in its own place, or ends with 126 or 127 when refused).
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  test::writeFile(bin + "/id", "#!/bin/sh\necho 1000\n", 0755);
  test::writeFile(bin + "/pkexec",
                  "#!/bin/sh\n[ -n \"$ZOLVO_REFUSAL\" ] && exit \"$ZOLVO_REFUSAL\"\nexec \"$@\"\n",
                  0755);
  const std::string path = g_getenv("PATH");
  struct Case {
    const char* name;
    bool elevated;
    const char* refusal;
    const char* script;
    std::string message;  // after "Exception: OpenVPN завершился (код "
  };
  const std::string logs = ". Журнал: " + dir.file("support/logs");
  const Case cases[] = {
      {"OptionsError", false, "",
       "echo 'Options error: You must define CA file (--ca) or CA path (--capath)'\n"
       "echo 'Use --help for more information.'\nexit 1\n",
       "1): Options error: You must define CA file (--ca) or CA path (--capath)" + logs},
      {"FatalError", false, "",
       "echo '2026-12-19 03:00:00 Cannot open TUN/TAP dev /dev/net/tun: No such device "
       "(errno=19)'\n"
       "echo '2026-12-19 03:00:00 Exiting due to fatal error'\nexit 1\n",
       "1): Cannot open TUN/TAP dev /dev/net/tun: No such device (errno=19)" + logs},
      {"NoWords", false, "", "exit 3\n", "3)" + logs},
      {"DialogDismissed", true, "126", "exit 1\n",
       "126): Не удалось получить права администратора: окно пароля закрыто или нет агента polkit "
       "(на Hyprland — hyprpolkitagent)" +
           logs},
      {"NoAgent", true, "127", "exit 1\n",
       "127): Не удалось получить права администратора: окно пароля закрыто или нет агента polkit "
       "(на Hyprland — hyprpolkitagent)" +
           logs},
      {"ElevatedOptionsError", true, "",
       "echo 'Options error: Unrecognized option or missing or extra parameter(s) in "
       "client.ovpn:3: x (2.6.14)'\nexit 1\n",
       "1): Options error: Unrecognized option or missing or extra parameter(s) in client.ovpn:3: "
       "x (2.6.14)" +
           logs},
  };
  for (const Case& c : cases) {
    standIn(c.script);
    g_setenv("PATH", (c.elevated ? bin + ":" + path : path).c_str(), TRUE);
    g_setenv("ZOLVO_REFUSAL", c.refusal, TRUE);
    auto engine = makeEngine();
    test::runTask(engine->connect(openVpnRoute()));
    EXPECT_EQ(engine->status().message, "Exception: OpenVPN завершился (код " + c.message)
        << c.name;
  }
  g_setenv("PATH", path.c_str(), TRUE);
  g_unsetenv("ZOLVO_REFUSAL");
}

// "PID START-TIME PROGRAM", as the engine records its programs.
std::string recordOf(const async::Process& process, const std::string& program) {
  const std::string stat = test::readAll("/proc/" + std::to_string(process.pid()) + "/stat");
  // The program name may itself contain spaces or parentheses, so the fields are counted from the
  // last closing one.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The first field after the name is number 3, the state. The loop passes over fields 3 to 21,
  // and the next read yields field 22, the start time in clock ticks.
  for (int index = 3; index < 22; ++index) fields >> field;
  std::string ticks;
  fields >> ticks;
  return std::to_string(process.pid()) + " " + ticks + " " + program + "\n";
}

TEST_F(EnginePrograms, CoresLeftByACrashedRunEndWhenTheEngineStarts) {
  // A core that a crashed run left running, and a process id of the record that the system has
  // given to another program since.
  auto left = async::Process::start(
      {.argv = {cores + "/xray", "run", "-c", "x"}, .environment = {}, .workingDirectory = {}});
  // Its record line carries the true id and start time but names xray, while the process runs
  // sleep. Only a check of the program itself can spare it.
  auto other =
      async::Process::start({.argv = {"sleep", "30"}, .environment = {}, .workingDirectory = {}});
  ASSERT_TRUE(test::runLoopUntil([&] { return started("xray").size() == 1; }));
  std::filesystem::create_directories(dir.file("support"));
  // The record must be in place before makeEngine, since the engine deals with it on starting,
  // without any connect.
  test::writeFile(dir.file("support/cores.pid"),
                  recordOf(*left, cores + "/xray") + recordOf(*other, cores + "/xray"));

  auto engine = makeEngine();
  EXPECT_TRUE(test::runLoopUntil([&] { return left->hasExited(); }, 5s));
  // Leaves time for a mistaken signal to take effect before the other process is checked.
  test::runLoopFor(200ms);
  EXPECT_FALSE(other->hasExited());
  other->terminate();
  // The record now holds this run's own programs only.
  test::runTask(engine->connect(request()));
  EXPECT_EQ(engine->status().state, connected) << engine->status().message.value_or("");
  // The trailing space keeps an id such as 81 from matching the beginning of 812.
  EXPECT_EQ(test::readAll(dir.file("support/cores.pid")).find(std::to_string(left->pid()) + " "),
            std::string::npos);
  test::runTask(engine->disconnect());
  EXPECT_EQ(test::readAll(dir.file("support/cores.pid")), "");
}

}  // namespace
}  // namespace zolvo

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Runs before any test can start a thread, because unshare refuses a new user namespace to a
  // process with several threads. Programs started later inherit the namespace.
  zolvo::gIsolated = zolvo::isolate();
  return RUN_ALL_TESTS();
}
