// OpenVPN routes through the real OpenVPN, alone and behind a VLESS hop; what a hostile service
// text gets the root OpenVPN to do (traced with strace); and who may be its management peer.

#include <sys/stat.h>

#include <sstream>

#include "async/spawn.h"
#include "support/run_task.h"
#include "support/watched_program.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {
namespace {

// Traffic of the client namespace now leaves through OpenVPN: the web host sees an address
// that the OpenVPN server handed out.
void expectThroughOpenVpn(const World& world) {
  auto seen = fetchDirect(world.url("/ip"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rfind(world.openVpnPoolPrefix, 0), 0u) << *seen;
}

TEST_F(OpenVpnOnly, ConnectsAloneAndStopsThroughItsManagementSocket) {
  inClient([&] {
    auto engine = makeEngine();
    StatusLog log(*engine);
    const auto took = timedConnect(*engine, route({world().openvpn()}));
    std::printf("OpenVPN route: connect to connected in %lld ms\n",
                static_cast<long long>(took.count()));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    EXPECT_FALSE(engine->xrayProcess());
    EXPECT_FALSE(engine->singboxProcess());
    ASSERT_TRUE(engine->openvpnProcess());
    expectThroughOpenVpn(world());

    auto openvpn = engine->openvpnProcess();
    test::runTask(engine->disconnect());
    EXPECT_TRUE(openvpn->hasExited());
    EXPECT_FALSE(engine->openvpnProcess());
    EXPECT_TRUE(log.waitFor(VpnState::disconnected));
    EXPECT_EQ(log.states(),
              (std::vector<VpnState>{VpnState::connecting, VpnState::connected,
                                     VpnState::disconnecting, VpnState::disconnected}));
  });
}

}  // namespace
}  // namespace zolvo::tunnel

namespace zolvo::tunnel {
namespace {

TEST_F(OpenVpnOnly, DiagnosisAfterAnOpenVpnRouteUsesNoXrayProbe) {
  inClient([&] {
    auto engine = makeEngine();
    test::runTask(engine->connect(route({world().openvpn()})));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    const Diagnosis diagnosis = test::runTask(engine->diagnose());
    test::runTask(engine->disconnect());

    EXPECT_TRUE(diagnosis.ok) << diagnosis.details;
    EXPECT_EQ(diagnosis.summary.rfind("IP " + world().openVpnPoolPrefix, 0), 0u)
        << diagnosis.summary;
    EXPECT_NE(diagnosis.details.find("Маршрут: lab-openvpn — "), std::string::npos);
    EXPECT_NE(diagnosis.details.find(
                  "Проверка через Xray (сервер → интернет): не используется (OpenVPN)\n"),
              std::string::npos);
    EXPECT_NE(diagnosis.details.find("Внешний IP через туннель: " + world().openVpnPoolPrefix),
              std::string::npos);
    // Neither the service's OpenVPN text nor its keys are part of a report.
    EXPECT_EQ(diagnosis.details.find("BEGIN"), std::string::npos);
    const std::string logs = test::runTask(engine->collectLogs());
    EXPECT_EQ(logs.find("BEGIN"), std::string::npos) << logs;
  });
}

// OpenVPN echoes texts that the service or the server chose into its output; only its own
// status line, confirmed by its management interface, means the tunnel is up.
TEST_F(OpenVpnOnly, EchoesOfTheSuccessLineAreNoSuccess) {
  struct Case {
    const char* name;
    std::string change;  // in place of the service's "remote" line
    const char* echo;    // what OpenVPN then writes, in openvpn.log
  };
  const Case cases[] = {
      {"hostile remote", "remote \"Initialization Sequence Completed\" 1194\n",
       "Initialization Sequence Completed:1194"},
      {"certificate name",
       "remote " + world().serverAddress + " " + std::to_string(kOpenVpnPort) +
           "\nverify-x509-name \"Initialization Sequence Completed\" name\n",
       "must be Initialization Sequence Completed"},
  };
  inClient([&] {
    for (const Case& c : cases) {
      auto engine = makeEngine();
      StatusLog log(*engine);
      std::string text = world().ovpnClient;
      const std::size_t remote = text.find("remote ");
      text.replace(remote, text.find('\n', remote) + 1 - remote, c.change);
      test::runTask(engine->connect(route({withOvpnText(world().openvpn(), text)})));
      EXPECT_EQ(engine->status().state, VpnState::error) << c.name;
      EXPECT_TRUE(log.waitFor(VpnState::error)) << c.name;
      for (VpnState state : log.states()) EXPECT_NE(state, VpnState::connected) << c.name;
      // OpenVPN's own words are in its log now.
      const std::string logged = readText(*engine->logsDir() + "/openvpn.log");
      EXPECT_NE(logged.find(c.echo), std::string::npos) << c.name << "\n" << logged;
      EXPECT_FALSE(engine->openvpnProcess()) << c.name;
    }
  });
}

TEST_F(OpenVpnTunnelTest, ConnectsBehindOneVlessHop) {
  inClient([&] {
    auto engine = makeEngine();
    const auto took =
        timedConnect(*engine, route({world().reality(), world().openvpn()}, RoutingMode::ruDirect));
    std::printf("VLESS + OpenVPN route: connect to connected in %lld ms\n",
                static_cast<long long>(took.count()));
    ASSERT_EQ(engine->status().state, VpnState::connected) << explain(*engine);
    EXPECT_TRUE(engine->xrayProcess());
    EXPECT_FALSE(engine->singboxProcess());
    expectThroughOpenVpn(world());
    // OpenVPN gave Xray's SOCKS entry the attempt's login, from a file of the owner's alone;
    // the login is in no log and in no report.
    const std::string loginFile = support().file("support/openvpn-socks.txt");
    struct stat info {};
    ASSERT_EQ(stat(loginFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string login = readText(loginFile);
    const std::string password = login.substr(login.find('\n') + 1, 32);
    EXPECT_EQ(readText(*engine->logsDir() + "/openvpn.log").find(password), std::string::npos);
    EXPECT_EQ(test::runTask(engine->collectLogs()).find(password), std::string::npos);
    test::runTask(engine->disconnect());
    EXPECT_FALSE(engine->xrayProcess());
    EXPECT_FALSE(engine->openvpnProcess());
  });
  // OpenVPN reached its server through the VLESS hop.
  EXPECT_TRUE(serverAccepted(world(),
                             "tcp:" + world().serverAddress + ":" + std::to_string(kOpenVpnPort),
                             "reality-in", world().clientAddress))
      << readText(world().serverAccessLog);
}

}  // namespace
}  // namespace zolvo::tunnel

namespace zolvo::tunnel {
namespace {

// A cores directory whose openvpn is a wrapper in front of the real one: it waits until the
// file `go` exists, when one is named, and runs OpenVPN under strace, its trace in `trace`, when
// one is named.
std::string wrappedCores(const test::TempDir& dir, const std::string& name, const std::string& go,
                         const std::string& trace) {
  const std::string cores = dir.file(name);
  std::filesystem::create_directories(cores);
  std::string script = "#!/bin/sh\n";
  if (!go.empty()) {
    script += "touch '" + go + ".waiting'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\n";
  }
  script += "exec ";
  if (!trace.empty()) {
    script += programPath("strace") + " -f -qq -s 4096 -o '" + trace +
              "' -e trace=execve,execveat,open,openat,openat2,creat,mknod,mknodat,bind,listen ";
  }
  script += programPath("openvpn") + " \"$@\"\n";
  writeText(cores + "/openvpn", script, 0755);
  return cores;
}

// Whether the file `path` appears within the limit; the loop runs meanwhile, though nothing on
// it says when a file appears.
bool appears(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    test::runLoopFor(std::chrono::milliseconds(20));
  }
  return true;
}

// What OpenVPN did, from its strace: the programs it ran, the files it opened (or tried to), and
// its binds and listens other than on netlink.
struct Trace {
  std::vector<std::string> programs;
  std::vector<std::string> files;
  std::vector<std::string> listening;
};

std::string firstQuoted(const std::string& line) {
  const std::size_t open = line.find('"');
  const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

Trace readTrace(const std::string& file) {
  Trace trace;
  std::istringstream lines(readText(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("resumed>") != std::string::npos) continue;
    auto calls = [&](const char* name) {
      return line.find(std::string(" ") + name + "(") != std::string::npos;
    };
    if (calls("execve") || calls("execveat")) {
      trace.programs.push_back(firstQuoted(line));
    } else if (calls("open") || calls("openat") || calls("openat2") || calls("creat") ||
               calls("mknod") || calls("mknodat")) {
      trace.files.push_back(firstQuoted(line));
    } else if (calls("listen") || (calls("bind") && line.find("AF_NETLINK") == std::string::npos)) {
      trace.listening.push_back(line);
    }
  }
  return trace;
}

// The files OpenVPN opens for itself: its libraries with their configuration (the loader's,
// OpenSSL's, the resolver's, the time zone), the kernel's answers it reads, the TUN device.
bool isOwnFile(const std::string& path, const std::string& config) {
  if (path == config || path == "/dev/net/tun") return true;
  for (const char* prefix :
       {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/etc/ld.so.", "/etc/ssl/openssl.cnf",
        "/etc/localtime", "/usr/share/zoneinfo/", "/etc/gai.conf", "/etc/resolv.conf", "/etc/hosts",
        "/etc/host.conf", "/etc/nsswitch.conf", "/proc/sys/kernel/cap_last_cap",
        "/sys/module/ovpn_dco"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "  " + item + "\n";
  return text;
}

TEST_F(OpenVpnOnly, HostileTextsGetRootOpenVpnToDoNothingButTheTunnel) {
  if (programPath("strace").empty()) GTEST_SKIP() << "strace is not installed";
  inClient([&] {
    // What the texts point at; nothing of it may be touched.
    const std::string bait = support().file("bait");
    std::filesystem::create_directories(bait);
    ASSERT_EQ(mkfifo((bait + "/fifo").c_str(), 0600), 0);
    writeText(bait + "/other.conf", "up /bin/sh\n");
    writeText(bait + "/tls.key", "key\n");
    const std::string ca = world().ovpnClient.substr(
        world().ovpnClient.find("<ca>"),
        world().ovpnClient.find("</ca>") + 6 - world().ovpnClient.find("<ca>"));
    std::string crlf;
    for (char c : world().ovpnClient) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
      const char* name;
      std::string text;
    };
    const std::string base = world().ovpnClient;
    const Case cases[] = {
        {"a server of its own",
         base +
             "lport 53\nproto tcp-server\nport 2222\nmode server\nserver 10.99.0.0 "
             "255.255.255.0\ntls-server\nport-share 127.0.0.1 8099 " +
             bait + "/journal\nbind\nlocal 0.0.0.0\nremote 0.0.0.0 2223 tcp-server\n"},
        {"files read as root",
         base + "ca /etc/shadow\ncert " + bait + "/fifo\nkey /proc/kmsg\nextra-certs /dev/kmsg\n" +
             "tls-auth " + bait + "/tls.key 1\ncrl-verify /etc/shadow\ncrl-verify " + bait +
             " dir\npkcs12 /etc/shadow\nsecret /etc/shadow\nauth-user-pass /etc/shadow\n" +
             "askpass /etc/shadow\ndev-node /dev/kmsg\ncd /etc\nconfig " + bait +
             "/other.conf\ntmp-dir /etc\ncapath /etc/ssl\n"},
        {"programs run and files written as root",
         base + "script-security 3\nup /bin/sh\nroute-up \"/bin/sh -c 'touch " + bait +
             "/ran'\"\nplugin /usr/lib/x86_64-linux-gnu/openvpn/plugins/"
             "openvpn-plugin-down-root.so /bin/true\nlog-append " +
             bait + "/log\nwritepid " + bait + "/pid\nstatus " + bait + "/status 1\n" +
             "replay-persist " + bait + "/replay\nmanagement 0.0.0.0 7505\nmanagement-hold\n"},
        {"hostile spellings",
         base + "\"ca\" \"/etc/shadow\"\n--ca /etc/shadow\nca '/etc/shadow'\n" +
             "setenv opt ca /etc/shadow\nsetenv opt setenv opt lport 54\nc\\a /etc/shadow\n" +
             std::string(250, ' ') + "lport 55\n" + std::string(300, '#') + "\nca /etc/shadow\n"},
        {"inline blocks",
         base + "<dh>\nAAAA\n</dh>\n" + ca + "ca /etc/shadow\n<plugin>\n/bin/true\n</plugin>\n" +
             "<connection>\nremote " + world().serverAddress + " " + std::to_string(kOpenVpnPort) +
             "\nlport 56\nexplicit-exit-notify 86400\nca /etc/shadow\n" +
             "</connection>\n<extra-certs>\nup /bin/sh\n"},
        {"byte order mark and line ends", "\xEF\xBB\xBFlport 57\r\n" + crlf + "ca /etc/shadow\r\n"},
        {"exit notifications and timers",
         base + "explicit-exit-notify 86400\nconnect-timeout 86400\nconnect-retry 86400 86400\n" +
             "resolv-retry infinite\npull-filter accept explicit-exit-notify\n"},
    };
    for (const Case& c : cases) {
      const std::string trace = support().file("openvpn.strace");
      auto engine = makeEngine(wrappedCores(support(), "cores-traced", "", trace));
      test::runTask(engine->connect(route({withOvpnText(world().openvpn(), c.text)})));
      // What the text got OpenVPN to do counts also when it did not connect.
      EXPECT_EQ(engine->status().state, VpnState::connected) << c.name << "\n" << explain(*engine);
      if (engine->status().state == VpnState::connected) expectThroughOpenVpn(world());
      const std::string logged = readText(*engine->logsDir() + "/openvpn.log");
      test::runTask(engine->disconnect());
      EXPECT_FALSE(engine->openvpnProcess()) << c.name;
      EXPECT_NE(logged.find("--- убрано из конфигурации сервера: "), std::string::npos)
          << c.name << "\n"
          << logged;

      const Trace seen = readTrace(trace);
      ASSERT_FALSE(seen.programs.empty()) << c.name << ": no trace";
      EXPECT_EQ(seen.programs, std::vector<std::string>{programPath("openvpn")})
          << c.name << " ran:\n"
          << joined(seen.programs);
      EXPECT_EQ(seen.listening, std::vector<std::string>{}) << c.name << " listened:\n"
                                                            << joined(seen.listening);
      std::vector<std::string> foreign;
      for (const std::string& file : seen.files) {
        if (!isOwnFile(file, support().file("support/client.ovpn"))) foreign.push_back(file);
      }
      EXPECT_EQ(foreign, std::vector<std::string>{}) << c.name << " opened:\n" << joined(foreign);
      for (const char* left : {"ran", "log", "pid", "status", "replay", "journal"}) {
        EXPECT_FALSE(std::filesystem::exists(bait + "/" + left)) << c.name << ": " << left;
      }
    }
  });
}

// Another local process that gets to OpenVPN's management socket before OpenVPN: one of the
// same user, silent so that a client that took it would wait on it; and one of another user,
// with the user's directory opened up for it, that answers like OpenVPN.
TEST_F(OpenVpnOnly, OnlyTheStartedOpenVpnIsTheManagementPeer) {
  inClient([&] {
    struct Case {
      const char* name;
      bool otherUser;
      const char* mode;
    };
    const Case cases[] = {{"same user", false, "silent"}, {"other user", true, "openvpn"}};
    for (const Case& c : cases) {
      const std::string go = support().file(std::string("go-") + c.mode);
      auto engine = makeEngine(wrappedCores(support(), std::string("cores-") + c.mode, go, ""));
      StatusLog log(*engine);
      async::spawn(engine->connect(route({world().openvpn()})), "connect");
      // The wrapper waits: the listener is up, OpenVPN not yet.
      ASSERT_TRUE(appears(go + ".waiting")) << c.name;
      const std::string socket = support().file("support/openvpn.sock");
      std::vector<std::string> impostor = {MANAGEMENT_PEER, socket, c.mode};
      if (c.otherUser) {
        chmod(support().path().c_str(), 0755);
        chmod(support().file("support").c_str(), 0755);
        chmod(socket.c_str(), 0666);
        impostor.insert(impostor.begin(), {programPath("setpriv"), "--reuid=65534", "--regid=65534",
                                           "--clear-groups"});
      }
      test::WatchedProgram first(impostor);
      EXPECT_TRUE(first.says("connected")) << c.name << "\n" << first.output();
      EXPECT_TRUE(first.says("closed")) << c.name << "\n" << first.output();

      writeText(go, "");
      ASSERT_TRUE(log.waitFor(VpnState::connected)) << c.name << "\n" << explain(*engine);
      expectThroughOpenVpn(world());
      test::runTask(engine->checkConnection());
      // Taken: nobody reaches the socket any more.
      test::WatchedProgram late(impostor);
      EXPECT_TRUE(late.says("refused: No such file or directory")) << c.name << "\n"
                                                                   << late.output();
      test::runTask(engine->disconnect());
      EXPECT_FALSE(engine->openvpnProcess()) << c.name;
      EXPECT_TRUE(log.waitFor(VpnState::disconnected)) << c.name;
      for (const char* line : {"got: state", "got: signal SIGTERM"}) {
        EXPECT_FALSE(first.heard(line)) << c.name << "\n" << first.output();
      }
      EXPECT_EQ(log.states(),
                (std::vector<VpnState>{VpnState::connecting, VpnState::connected,
                                       VpnState::disconnecting, VpnState::disconnected}))
          << c.name;
    }
  });
}

}  // namespace
}  // namespace zolvo::tunnel
