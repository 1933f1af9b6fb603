// The configuration buildOvpn writes, run by the real OpenVPN inside a network namespace of the
// test's own: OpenVPN must read the service's text and the client's block without complaint,
// must not do what the dropped directives asked, must take the client's settings, must connect
// to the client's management socket, and end once that connection closes.

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config_fixtures.h"
#include "core/openvpn_config.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace zolvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Moves the calling thread into a new network namespace with only loopback up, and back at the
// end of the scope. Children started from this thread inherit it.
class ScopedNetworkNamespace {
 public:
  ScopedNetworkNamespace() {
    _original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (_original < 0 || unshare(CLONE_NEWNET) != 0) return;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    _entered = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    _entered = _entered && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    if (sock >= 0) close(sock);
  }
  ScopedNetworkNamespace(const ScopedNetworkNamespace&) = delete;
  ScopedNetworkNamespace& operator=(const ScopedNetworkNamespace&) = delete;
  ~ScopedNetworkNamespace() {
    if (_original < 0) return;
    EXPECT_EQ(setns(_original, CLONE_NEWNET), 0);
    close(_original);
  }

  bool entered() const { return _entered; }

 private:
  int _original = -1;
  bool _entered = false;
};

// Reads lines from a descriptor until a line satisfies `wanted`, the other side closes, or the
// safety limit passes; every line read is kept in `log`.
class LineReader {
 public:
  explicit LineReader(int fd) : _fd(fd) {}

  template <class Wanted>
  std::optional<std::string> until(Wanted wanted, std::string& log, Clock::duration limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      std::size_t end;
      while ((end = _buffer.find('\n')) != std::string::npos) {
        std::string line = _buffer.substr(0, end);
        _buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        log += line + "\n";
        if (wanted(line)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{_fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = read(_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      _buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int _fd;
  std::string _buffer;
};

std::string findOpenVpn() {
  for (const char* path : {"/usr/sbin/openvpn", "/usr/bin/openvpn"}) {
    if (g_file_test(path, G_FILE_TEST_IS_EXECUTABLE)) return path;
  }
  return "";
}

// A self-signed certificate and its key, PEM, made for this run.
bool makeCertificate(const test::TempDir& dir, std::string& cert, std::string& key) {
  test::ProgramResult result = test::runProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=zolvo-test", "-keyout", dir.file("key.pem"), "-out",
       dir.file("cert.pem")});
  cert = test::readFile(dir.file("cert.pem"));
  key = test::readFile(dir.file("key.pem"));
  return result.exitedNormally && result.exitCode == 0 && !cert.empty() && !key.empty();
}

// A listening Unix socket at `path`, or -1.
int listenOnUnixSocket(const std::string& path) {
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (sock < 0 || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(sock, 4) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

TEST(OpenVpnRun, ReadsTheConfigurationTakesTheClientsSettingsAndEndsWithItsManagement) {
  const std::string openvpn = findOpenVpn();
  if (openvpn.empty()) GTEST_SKIP() << "openvpn is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  gchar* openssl = g_find_program_in_path("openssl");
  const bool hasOpenssl = openssl != nullptr;
  g_free(openssl);
  if (!hasOpenssl) GTEST_SKIP() << "openssl is not installed";

  test::TempDir dir;
  std::string cert, key;
  ASSERT_TRUE(makeCertificate(dir, cert, key));
  const std::string service =
      "client\n"
      "dev tun\n"
      "proto udp\n"
      "remote 127.0.0.1 1194\n"
      "persist-key\n"
      "remote-cert-tls server\n"
      "verb 4\n"
      "script-security 2\n"
      "up /bin/true\n"
      "management 127.0.0.1 7505\n"
      "management-hold\n"
      "writepid " +
      dir.file("pid") + "\nlog " + dir.file("openvpn.log") +
      "\nlport 5353\nexplicit-exit-notify 86400\nca " + dir.file("cert.pem") + "\n<ca>\n" + cert +
      "</ca>\n<cert>\n" + cert + "</cert>\n<key>\n" + key + "</key>";
  const std::string socketPath = dir.file("openvpn.sock");
  OvpnConfig config =
      buildOvpn({"198.51.100.1"}, test::endpoint("openvpn", Json{{"ovpn", service}}.dump()),
                test::routing(R"({"mode": "ru_direct", "direct_ips": ["10.0.0.0/8"]})"),
                {"5.8.0.0/16"}, true, socketPath);
  EXPECT_EQ(
      config.droppedDirectives,
      (std::vector<std::string>{
          "строка 8: script-security", "строка 9: up", "строка 10: management",
          "строка 11: management-hold", "строка 12: writepid", "строка 13: log", "строка 14: lport",
          "строка 15: explicit-exit-notify (больше 2 с)", "строка 16: ca (не вложенным блоком)"}));
  const std::string configFile = dir.write("client.ovpn", config.text, 0600);

  ScopedNetworkNamespace netns;
  ASSERT_TRUE(netns.entered()) << "cannot make a network namespace";

  const int listener = listenOnUnixSocket(socketPath);
  ASSERT_GE(listener, 0);
  // verb 4 after the file's own verb: OpenVPN lists the options in force.
  std::vector<char*> argv = {const_cast<char*>(openvpn.c_str()),
                             const_cast<char*>("--config"),
                             const_cast<char*>(configFile.c_str()),
                             const_cast<char*>("--verb"),
                             const_cast<char*>("4"),
                             nullptr};
  GPid pid = 0;
  gint out = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                       nullptr, nullptr, &pid, nullptr, &out, nullptr, &error))
      << error->message;
  bool reaped = false;
  auto reap = [&](Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!reaped && Clock::now() < deadline) {
      reaped = waitpid(pid, nullptr, WNOHANG) == pid;
      if (!reaped) g_usleep(20000);
    }
    return reaped;
  };

  std::string log;
  LineReader output(out);
  std::optional<std::string> connected = output.until(
      [](const std::string& line) {
        return line.find("MANAGEMENT: Connected to management server") != std::string::npos ||
               line.find("Options error") != std::string::npos ||
               line.find("Exiting due to fatal error") != std::string::npos;
      },
      log);
  ASSERT_TRUE(connected.has_value()) << log;
  EXPECT_NE(connected->find(socketPath), std::string::npos) << log;
  // The options in force: the client's block as written, the dropped ones unset.
  const std::vector<std::string> settings = {
      "proto = tcp-client",
      "bind_local = DISABLED",
      "connect_timeout = 10",
      "socks_proxy_server = '127.0.0.1'",
      "socks_proxy_port = '10808'",
      "ignore \"explicit-exit-notify\"",
      "route 198.51.100.1/255.255.255.255/net_gateway",
      "route 5.8.0.0/255.255.0.0/net_gateway",
      "route 10.0.0.0/255.0.0.0/net_gateway",
      "management_addr = '" + socketPath + "'",
      "management_port = 'unix'",
      "management_user_pass = '[UNDEF]'",
      "up_script = '[UNDEF]'",
      "writepid = '[UNDEF]'",
      "log = DISABLED",
  };
  for (const std::string& setting : settings) {
    EXPECT_NE(log.find(setting), std::string::npos) << setting << "\n" << log;
  }
  for (const char* complaint : {"WARNING", "Unrecognized option", "Options error"}) {
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
  }

  const int management = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(management, 0) << log;
  std::string conversation;
  LineReader answers(management);
  auto contains = [](const char* text) {
    return [text](const std::string& line) { return line.find(text) != std::string::npos; };
  };
  // No password: the socket's directory and its peer's credentials tell who is who.
  EXPECT_TRUE(answers.until(contains(">INFO:OpenVPN Management Interface"), conversation))
      << conversation;
  // Without the client's connection OpenVPN ends: also when the client dies.
  close(management);
  EXPECT_TRUE(reap(10s)) << conversation;
  if (!reaped) {
    kill(pid, SIGKILL);
    reap(5s);
  }
  g_spawn_close_pid(pid);
  close(out);

  EXPECT_FALSE(g_file_test(dir.file("pid").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test(dir.file("openvpn.log").c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
}  // namespace zolvo
