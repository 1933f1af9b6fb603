// The capability gate as installed, tried as ordinary users: core-guard setgid to the group,
// sing-box and the kill switch's helper 0750 root:group with their capabilities. Members start
// sing-box through the guard and the TUN comes up in the lab's client namespace; others get
// exit 77 and nothing runs, and the kernel refuses them sing-box itself; a user listed after
// "login" is let in at once; a program named by its path, and the guard's watcher, run without
// the group. The client of a member connects behind the kill switch's block; the client of a
// refused user says who lets him in, for sing-box as for the block. (The helper's own cases
// are in test_tunnel_kill_switch.)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "gate_install.h"
#include "platform/core_gate.h"
#include "support/run_task.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {
namespace {

using namespace std::chrono_literals;

const char* const kClientEnv = "ZOLVO_GATE_CLIENT";
const char* const kTunName = "zolvogate-tun";

// The "Gid:" line of /proc/PID/status as its four numbers: real, effective, saved, file system.
std::vector<unsigned> gids(pid_t pid) {
  const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nGid:");
  std::vector<unsigned> numbers;
  if (at == std::string::npos) return numbers;
  std::istringstream fields(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  for (unsigned gid; fields >> gid;) numbers.push_back(gid);
  return numbers;
}

// The "Groups:" line of a status text, without its name.
std::string supplementaryGroups(const std::string& status) {
  const std::size_t at = status.find("\nGroups:");
  if (at == std::string::npos) return "?";
  std::string groups = status.substr(at + 8, status.find('\n', at + 1) - at - 8);
  groups.erase(0, groups.find_first_not_of(" \t"));
  return groups;
}

class Gate : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    if (IsSkipped()) return;
    if (programPath("setcap").empty()) GTEST_SKIP() << "setcap is not installed";
    install = std::make_unique<GateInstall>(world());
    tunConfig = install->dir() + "/tun.json";
    writeText(tunConfig,
              Json{{"log", {{"level", "warn"}}},
                   {"inbounds", Json::array({{{"type", "tun"},
                                              {"tag", "tun-in"},
                                              {"interface_name", kTunName},
                                              {"address", Json::array({"172.19.0.1/30"})},
                                              {"stack", "gvisor"}}})},
                   {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}}
                  .dump(),
              0644);
  }

  std::string guard() const { return install->coresDir() + "/core-guard"; }
  // The guard as the engine calls it, this process being the client.
  std::vector<std::string> guarded(std::vector<std::string> program) const {
    program.insert(program.begin(), {guard(), std::to_string(getpid())});
    return program;
  }
  bool tunUp() const { return lab().clientTunInterfaces().find(kTunName) != std::string::npos; }

  // Runs the client part GateClient.`part` as `user`; its exit code.
  int clientPart(const GateUser& user, const std::string& part, TunDevice tun = TunDevice::open) {
    AsUser client(
        *install, user,
        {std::filesystem::read_symlink("/proc/self/exe"), "--gtest_filter=GateClient." + part,
         std::string(kWorldFlag) + install->worldFile()},
        tun, {{kClientEnv, "1"}});
    const int code = client.wait(300s);
    const std::string output = client.output();
    std::printf("--- GateClient.%s as %s\n%s", part.c_str(), user.login.c_str(), output.c_str());
    EXPECT_EQ(lab().clientTunInterfaces(), "") << "a TUN interface stayed";
    return code;
  }

  std::unique_ptr<GateInstall> install;
  std::string tunConfig;
};

TEST_F(Gate, OnlyMembersStartSingboxAndTheKernelRefusesItToEveryoneDirectly) {
  const std::string refusal =
      "core-guard: zolvo-gate-out may not start sing-box: not a member "
      "of the group " +
      std::string(kGateGroup) + "\n";
  struct Case {
    const char* what;
    const GateUser& user;
    std::vector<std::string> argv;
    int code;
    std::string output;  // expected at the start of the output
  };
  const std::string singbox = install->coresDir() + "/sing-box";
  // From a shell: setpriv itself still holds root's rights when it executes its program.
  const std::vector<std::string> direct = {"/bin/sh", "-c", "exec \"$1\" version", "sh", singbox};
  const std::string refusedExec = "sh: 1: exec: " + singbox + ": Permission denied\n";
  const Case cases[] = {
      {"a member, through the guard", install->member(), guarded({"sing-box", "version"}), 0,
       "sing-box version "},
      {"an outsider, through the guard", install->outsider(), guarded({"sing-box", "version"}), 77,
       refusal},
      {"an outsider, directly", install->outsider(), direct, 126, refusedExec},
      // The session of a member holds no group: only the guard lets it in.
      {"a member, directly", install->member(), direct, 126, refusedExec},
      // A path runs without the group, so the kernel refuses it like any other.
      {"a member, through the guard by path", install->member(), guarded({singbox, "version"}), 127,
       "core-guard: " + singbox + ": Permission denied"},
      {"a member, a name the gate does not know", install->member(), guarded({"xray", "version"}),
       124, "core-guard: xray is not a program of the gate"},
  };
  for (const Case& c : cases) {
    AsUser run(*install, c.user, c.argv);
    EXPECT_EQ(run.wait(), c.code) << c.what << ":\n" << run.output();
    EXPECT_TRUE(run.output().starts_with(c.output)) << c.what << ":\n" << run.output();
  }
  // Refused with a TUN document: one line, nothing started, no interface.
  AsUser refused(*install, install->outsider(), guarded({"sing-box", "run", "-c", tunConfig}));
  EXPECT_EQ(refused.wait(), 77);
  EXPECT_EQ(refused.output(), refusal);
  EXPECT_FALSE(tunUp());
}

TEST_F(Gate, AMemberSingboxKeepsTheGroupAndMakesTheTunWhileTheWatcherAndPathsGoWithout) {
  const GateUser& member = install->member();
  AsUser singbox(*install, member, guarded({"sing-box", "run", "-c", tunConfig}));
  ASSERT_TRUE(waitUntil([&] { return tunUp(); })) << singbox.output();
  // Real group the user's, effective the gate's: what the 0750 mode needed.
  EXPECT_EQ(gids(singbox.pid()), (std::vector<unsigned>{member.gid, install->group(),
                                                        install->group(), install->group()}));
  const std::string children = readText("/proc/" + std::to_string(singbox.pid()) + "/task/" +
                                        std::to_string(singbox.pid()) + "/children");
  const pid_t watcher = static_cast<pid_t>(std::atoi(children.c_str()));
  ASSERT_GT(watcher, 0) << "no watcher";
  EXPECT_EQ(gids(watcher), std::vector<unsigned>(4, member.gid));

  AsUser path(*install, member, guarded({"/bin/cat", "/proc/self/status"}));
  EXPECT_EQ(path.wait(), 0) << path.output();
  const std::string status = path.output();
  const std::string own = std::to_string(member.gid);
  EXPECT_NE(status.find("\nGid:\t" + own + "\t" + own + "\t" + own + "\t" + own + "\n"),
            std::string::npos)
      << status;
  EXPECT_EQ(supplementaryGroups(status), "") << status;

  singbox.terminate();
  EXPECT_EQ(singbox.wait(), 0) << singbox.output();
  EXPECT_TRUE(waitUntil([&] { return !tunUp(); }));
}

TEST_F(Gate, AUserListedAfterLoginIsLetInAtOnce) {
  // One session throughout: refused, listed in the group file, then let in.
  AsUser session(*install, install->outsider(),
                 {"/bin/sh", "-c",
                  "\"$0\" \"$$\" sing-box version; echo \"first $?\"; read go; "
                  "\"$0\" \"$$\" sing-box version; echo \"second $?\"",
                  guard()});
  ASSERT_TRUE(waitUntil([&] { return session.output().find("first ") != std::string::npos; }))
      << session.output();
  EXPECT_NE(session.output().find("first 77\n"), std::string::npos) << session.output();
  const std::string groups =
      supplementaryGroups(readText("/proc/" + std::to_string(session.pid()) + "/status"));
  EXPECT_EQ(groups, "") << "the session holds groups";
  install->addMember(install->outsider());
  session.say("go\n");
  EXPECT_EQ(session.wait(), 0);
  const std::string output = session.output();
  EXPECT_NE(output.find("\nsing-box version "), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with("second 0\n")) << output;
}

TEST_F(Gate, AMemberConnectsAndAnOutsiderIsToldWhoLetsHimIn) {
  EXPECT_EQ(clientPart(install->member(), "Connects"), 0);
  EXPECT_EQ(clientPart(install->outsider(), "IsRefused"), 0);
  EXPECT_EQ(clientPart(install->outsider(), "IsRefusedTheBlock"), 0);
  EXPECT_EQ(lab().clientPids(), std::vector<int>{}) << "processes left in the client namespace";
}

TEST_F(Gate, ATunDeviceClosedToTheUserIsNamedInsteadOfTheCapabilities) {
  EXPECT_EQ(clientPart(install->member(), "MeetsAClosedTunDevice", TunDevice::closed), 0);
}

// The client's parts, as the user the test chose, in the client namespace.
class GateClient : public TunnelTest {
 protected:
  void SetUp() override {
    if (!g_getenv(kClientEnv)) GTEST_SKIP() << "started by the gate tests only";
    TunnelTest::SetUp();
  }
};

// With the kill switch's block, which the helper sets and lifts through the gate.
TEST_F(GateClient, Connects) {
  auto engine = makeEngine();
  ConnectRequest request = route({world().reality()});
  request.killSwitch.on = true;
  test::runTask(engine->connect(request));
  ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
  EXPECT_TRUE(test::runTask(engine->blockInPlace()));
  expectThroughTheServer(world());
  test::runTask(engine->disconnect());
  EXPECT_TRUE(test::runTask(engine->blockInPlace()));
  test::runTask(engine->liftBlock());
  EXPECT_FALSE(test::runTask(engine->blockInPlace()));
}

TEST_F(GateClient, IsRefused) {
  auto engine = makeEngine();
  test::runTask(engine->connect(route({world().reality()})));
  const std::string message = engine->status().message.value_or("");
  EXPECT_EQ(engine->status().state, VpnState::error);
  EXPECT_EQ(message, "Exception: " + gateRefusedText());
  EXPECT_NE(message.find("«zolvo-gate-out»"), std::string::npos) << message;
  EXPECT_NE(message.find(": sudo adduser zolvo-gate-out zolvo-vpn — "), std::string::npos)
      << message;
  EXPECT_EQ(message.find("setcap"), std::string::npos) << message;
  // Refused once: a second sing-box would be refused the same way.
  EXPECT_EQ(readText(*engine->logsDir() + "/sing-box.log"),
            "core-guard: zolvo-gate-out may not start sing-box: not a member of the group "
            "zolvo-vpn\n--- sing-box завершился с кодом 77\n");
  EXPECT_FALSE(engine->xrayProcess());
}

// The block comes first, so the helper is the one refused; nothing else starts.
TEST_F(GateClient, IsRefusedTheBlock) {
  auto engine = makeEngine();
  ConnectRequest request = route({world().reality()});
  request.killSwitch.on = true;
  test::runTask(engine->connect(request));
  EXPECT_EQ(engine->status().state, VpnState::error);
  EXPECT_EQ(engine->status().message.value_or(""), "Exception: " + gateRefusedText());
  EXPECT_FALSE(engine->blockHeld());
  EXPECT_FALSE(engine->singboxProcess());
  EXPECT_FALSE(engine->xrayProcess());
}

TEST_F(GateClient, MeetsAClosedTunDevice) {
  auto engine = makeEngine();
  test::runTask(engine->connect(route({world().reality()})));
  const std::string message = engine->status().message.value_or("");
  EXPECT_EQ(engine->status().state, VpnState::error);
  EXPECT_TRUE(
      message.starts_with("Exception: Не удалось создать сетевой адаптер VPN (permission "
                          "denied): устройство /dev/net/tun закрыто для пользователя "
                          "zolvo-gate-in. "))
      << message;
  EXPECT_NE(message.find("sudo chmod 0666 /dev/net/tun. Журнал: " + *engine->logsDir()),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find("setcap"), std::string::npos) << message;
}

}  // namespace
}  // namespace zolvo::tunnel
