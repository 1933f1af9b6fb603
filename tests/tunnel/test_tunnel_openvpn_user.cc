// The OpenVPN route as installed: the client runs as an ordinary user and OpenVPN as root through
// pkexec, so that the client cannot signal it; only its management connection ends it. Here
// pkexec is a stand-in (pkexec_stand_in.c) bound over the real one inside the client's own mount
// namespace. Whatever the service's text and the server push, after a disconnect, during the
// password dialog or while OpenVPN connects, and after the client's death, no OpenVPN may run.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "async/spawn.h"
#include "ordinary_user.h"
#include "support/run_task.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kClientEnv = "ZOLVO_OPENVPN_USER_CLIENT";
// Longer than the exit notification a text may keep, far shorter than what these texts ask.
constexpr auto kEndLimit = 15s;

// The service's text over UDP, where an exit notification holds OpenVPN up: the text asks for a
// day of it, and the lab's UDP server pushes a minute.
EndpointConfig lingeringUdp(const World& world, int port = kOpenVpnUdpPort) {
  std::string text = world.openvpnUdp().str("ovpn");
  const std::string remote = world.serverAddress + " " + std::to_string(kOpenVpnUdpPort);
  text.replace(text.find(remote), remote.size(), world.serverAddress + " " + std::to_string(port));
  return withOvpnText(world.openvpnUdp(), text + "explicit-exit-notify 86400\n");
}

// The client's part, as the ordinary user in the client namespace: one scenario per test, each
// printing what it sees.
class UserClient : public TunnelTest {
 protected:
  void SetUp() override {
    if (!g_getenv(kClientEnv)) GTEST_SKIP() << "started by the tests below only";
    TunnelTest::SetUp();
  }

  static void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // An engine that prints every status as "status NAME" or "status NAME: MESSAGE".
  DesktopVpnEngine& engine() {
    if (!_engine) {
      _engine = makeEngine();
      _printing = _engine->statusStream().listen([](const VpnStatus& status) {
        say("status " + std::string(stateName(status.state)) +
            (status.message ? ": " + *status.message : ""));
      });
      _log = std::make_unique<StatusLog>(*_engine);
    }
    return *_engine;
  }
  bool reached(VpnState state) { return _log->waitFor(state); }

 private:
  std::unique_ptr<DesktopVpnEngine> _engine;
  async::BroadcastStream<VpnStatus>::Subscription _printing;
  std::unique_ptr<StatusLog> _log;
};

TEST_F(UserClient, ConnectsAndDisconnects) {
  test::runTask(engine().connect(route({lingeringUdp(world())})));
  if (engine().status().state == VpnState::connected) {
    auto seen = fetchDirect(world().url("/ip"));
    say("through " + seen.value_or("nothing"));
  }
  test::runTask(engine().disconnect());
  reached(VpnState::disconnected);
  say("done");
}

TEST_F(UserClient, StaysConnected) {
  test::runTask(engine().connect(route({lingeringUdp(world())})));
  reached(VpnState::connected);
  test::runLoopUntil([] { return false; }, 10min);
}

TEST_F(UserClient, DisconnectsDuringThePasswordDialog) {
  async::spawn(engine().connect(route({lingeringUdp(world())})), "connect");
  // pkexec shows its dialog; OpenVPN has not started yet.
  const auto until = Clock::now() + 30s;
  while (!engine().openvpnProcess() && Clock::now() < until) test::runLoopFor(20ms);
  const auto pkexec = engine().openvpnProcess();
  ASSERT_TRUE(pkexec);
  test::runTask(engine().disconnect());
  reached(VpnState::disconnected);
  say("disconnected");
  // The user answers the dialog only now; OpenVPN then starts and finds nobody to connect to.
  ASSERT_TRUE(test::runLoopUntil([&] { return pkexec->hasExited(); }, 60s));
  say("openvpn ended");
  const std::string log = readText(*engine().logsDir() + "/openvpn.log");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("MANAGEMENT") != std::string::npos) say("openvpn: " + line);
  }
}

TEST_F(UserClient, DisconnectsWhileOpenVpnConnects) {
  // Nothing answers on this port: OpenVPN keeps trying.
  async::spawn(engine().connect(route({lingeringUdp(world(), kClosedPort)})), "connect");
  const std::string socket = support().file("support/openvpn.sock");
  const auto until = Clock::now() + 30s;
  // Connected to its management socket, which then goes.
  while (!(engine().openvpnProcess() && !std::filesystem::exists(socket)) && Clock::now() < until) {
    test::runLoopFor(20ms);
  }
  const auto openvpn = engine().openvpnProcess();
  ASSERT_TRUE(openvpn);
  test::runTask(engine().disconnect());
  reached(VpnState::disconnected);
  say(openvpn->hasExited() ? "openvpn ended" : "openvpn still runs");
}

TEST_F(UserClient, ConnectsOnce) {
  test::runTask(engine().connect(route({lingeringUdp(world())})));
  test::runTask(engine().disconnect());
  reached(VpnState::disconnected);
}

// The processes in the lab's client namespace that still run: an ended child that nobody has
// reaped yet holds nothing and counts as gone.
std::vector<int> running(const Lab& lab) {
  std::vector<int> pids;
  for (int pid : lab.clientPids()) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name = stat.rfind(')');
    const char state = name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : 'X';
    if (state != 'Z' && state != 'X') pids.push_back(pid);
  }
  return pids;
}

std::string describe(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) {
    std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    text += std::to_string(pid) + ": " + cmdline + "\n";
  }
  return text;
}

// The client as the ordinary user, with the pkexec stand-in over pkexec. Its output goes to a
// file.
class UserRun {
 public:
  UserRun(const Lab& lab, const test::TempDir& home, const std::string& standIn,
          const std::string& scenario, std::map<std::string, std::string> environment)
      : _log(home.file(scenario + ".log")) {
    environment[kClientEnv] = "1";
    const OrdinaryUserClient client(lab.world().clientNs, "UserClient." + scenario,
                                    home.file("world.json"), home.file("home"),
                                    {{standIn, programPath("pkexec")}}, environment);
    const int log = open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || none < 0) throw std::runtime_error("cannot write " + _log);
    _pid = client.start(none, log);
    close(log);
    close(none);
  }
  UserRun(const UserRun&) = delete;
  UserRun& operator=(const UserRun&) = delete;
  ~UserRun() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }

  // Whether the client printed `line` within `limit`.
  bool says(const std::string& line, Clock::duration limit = 60s) const {
    const auto until = Clock::now() + limit;
    while (!heard(line)) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool heard(const std::string& line) const {
    std::istringstream lines(log());
    for (std::string seen; std::getline(lines, seen);) {
      if (seen == line) return true;
    }
    return false;
  }
  std::string log() const { return readText(_log); }

  void kill(int signal) const { ::kill(_pid, signal); }
  // Whether it ended within `limit`; its exit code, or -1.
  bool ends(Clock::duration limit, int* code = nullptr) {
    const auto until = Clock::now() + limit;
    int status = 0;
    while (waitpid(_pid, &status, WNOHANG) == 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    _pid = -1;
    if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

 private:
  std::string _log;
  pid_t _pid = -1;
};

class OpenVpnAsUser : public TunnelTest {
 protected:
  LabOptions labOptions() const override { return {.xray = false, .openvpn = true}; }

  void SetUp() override {
    TunnelTest::SetUp();
    if (IsSkipped()) return;
    if (programPath("pkexec").empty()) GTEST_SKIP() << "pkexec is not installed";
    // A home the ordinary user can read, with the lab's world in it.
    World world = lab().world();
    std::filesystem::copy_file(world.caFile, _home.file("ca.crt"));
    world.caFile = _home.file("ca.crt");
    world.coresDir = _home.file("cores");
    std::filesystem::create_directories(world.coresDir);
    writeText(_home.file("world.json"), world.toJson().dump(), 0644);
    chmod(_home.path().c_str(), 0755);
    chmod(_home.file("ca.crt").c_str(), 0644);
    chmod(world.coresDir.c_str(), 0755);
    std::filesystem::create_directories(_home.file("home"));
    ASSERT_EQ(chown(_home.file("home").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    // Set-user-ID root, in a directory only root may enter: outside the client's mount
    // namespace nobody reaches it.
    _standIn = _secret.file("pkexec");
    std::filesystem::copy_file(PKEXEC_STAND_IN, _standIn);
    ASSERT_EQ(chown(_standIn.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(_standIn.c_str(), 04755), 0);
  }

  std::unique_ptr<UserRun> run(const std::string& scenario,
                               const std::map<std::string, std::string>& extra = {}) {
    return std::make_unique<UserRun>(lab(), _home, _standIn, scenario, extra);
  }

  // Waits until nothing but `except` runs in the client namespace and no TUN interface is
  // left; what is left otherwise.
  std::string leftAfter(Clock::duration limit, int except = -1) const {
    const auto until = Clock::now() + limit;
    for (;;) {
      std::vector<int> pids = running(lab());
      std::erase(pids, except);
      const std::string left = describe(pids) + lab().clientTunInterfaces();
      if (left.empty() || Clock::now() > until) return left;
      std::this_thread::sleep_for(50ms);
    }
  }

  const test::TempDir& home() const { return _home; }

 private:
  test::TempDir _home;
  test::TempDir _secret;
  std::string _standIn;
};

TEST_F(OpenVpnAsUser, AfterADisconnectNoOpenVpnRuns) {
  auto client = run("ConnectsAndDisconnects");
  ASSERT_TRUE(client->says("done")) << client->log();
  EXPECT_TRUE(client->heard("status connected")) << client->log();
  EXPECT_NE(client->log().find("through " + world().openVpnUdpPoolPrefix), std::string::npos)
      << client->log();
  int code = -1;
  EXPECT_TRUE(client->ends(30s, &code));
  EXPECT_EQ(code, 0) << client->log();
  EXPECT_EQ(leftAfter(kEndLimit), "") << client->log();
}

TEST_F(OpenVpnAsUser, AfterTheClientsDeathNoOpenVpnRuns) {
  auto client = run("StaysConnected");
  ASSERT_TRUE(client->says("status connected")) << client->log();
  client->kill(SIGKILL);
  EXPECT_TRUE(client->ends(10s));
  EXPECT_EQ(leftAfter(kEndLimit), "") << client->log();
}

TEST_F(OpenVpnAsUser, ADisconnectDuringThePasswordDialogLeavesNoOpenVpn) {
  const std::string dialog = home().file("dialog-answered");
  auto client = run("DisconnectsDuringThePasswordDialog", {{"ZOLVO_PKEXEC_DIALOG", dialog}});
  ASSERT_TRUE(client->says("disconnected")) << client->log();
  writeText(dialog, "");
  ASSERT_TRUE(client->says("openvpn ended")) << client->log();
  // OpenVPN did start, and ended for want of its management connection.
  EXPECT_NE(client->log().find("openvpn: "), std::string::npos) << client->log();
  EXPECT_TRUE(client->ends(30s));
  EXPECT_EQ(leftAfter(kEndLimit), "") << client->log();
}

TEST_F(OpenVpnAsUser, ADisconnectWhileOpenVpnConnectsLeavesNoOpenVpn) {
  auto client = run("DisconnectsWhileOpenVpnConnects");
  ASSERT_TRUE(client->says("status disconnected")) << client->log();
  EXPECT_TRUE(client->ends(30s));
  EXPECT_EQ(leftAfter(kEndLimit), "") << client->log();
}

TEST_F(OpenVpnAsUser, PkexecsRefusalGivesThePolkitHint) {
  for (const char* code : {"126", "127"}) {
    auto client = run("ConnectsOnce", {{"ZOLVO_PKEXEC_REFUSAL", code}});
    EXPECT_TRUE(client->ends(60s)) << code;
    const std::string log = client->log();
    EXPECT_NE(log.find(std::string("status error: Exception: OpenVPN завершился (код ") + code +
                       "): Не удалось получить права администратора: окно пароля закрыто или нет "
                       "агента polkit (на Hyprland — hyprpolkitagent). Журнал: "),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace zolvo::tunnel
