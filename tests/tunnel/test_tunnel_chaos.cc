// Random kills of Xray, sing-box or the client itself while the client connects, is connected
// or disconnects, with the real programs, the client running as an ordinary user and the gate
// as installed: core-guard setgid to the group, sing-box 0750 in it holding its capabilities as
// a file, the user listed in the group (and /dev/net/tun open to users, as on a desktop, inside
// the client's mount namespace only). Within 2 s of every kill no core may run,
// no TUN interface may stay, the routing rules are as before (or route nothing, after a sing-box
// killed outright), and a client that survived says `error` or `disconnected`.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "async/spawn.h"
#include "gate_install.h"
#include "support/run_task.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 200;
constexpr auto kCleanLimit = 2s;
// The routing table sing-box's rules point at.
const char* const kSingboxTable = "2022";
const char* const kClientEnv = "ZOLVO_CHAOS_CLIENT";

std::chrono::milliseconds inMs(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

// The client's part, in the client namespace as the ordinary user: reads commands from its
// standard input, one byte each ('c' connect, 'd' disconnect), and prints every status. At the
// end of the input it disconnects and says its last state.
class ChaosClient : public TunnelTest {
 protected:
  void SetUp() override {
    if (!g_getenv(kClientEnv)) GTEST_SKIP() << "started by the chaos test only";
    TunnelTest::SetUp();
  }
};

struct Commands {
  std::string pending;
  bool open = true;
};

gboolean _readCommands(gint fd, GIOCondition, gpointer data) {
  auto* commands = static_cast<Commands*>(data);
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    commands->open = false;
    return G_SOURCE_REMOVE;
  }
  commands->pending.append(buffer, static_cast<std::size_t>(n));
  return G_SOURCE_CONTINUE;
}

// The engine's programs as it sees them, printed when they change: a fault's report shows
// which process the engine took for which.
struct SeenPrograms {
  DesktopVpnEngine* engine;
  int xray = 0;
  int singbox = 0;
};

gboolean _printPrograms(gpointer data) {
  auto* seen = static_cast<SeenPrograms*>(data);
  auto pid = [&](Program program) {
    const auto process = seen->engine->process(program);
    return process ? process->pid() : 0;
  };
  if (pid(Program::xray) != seen->xray || pid(Program::singbox) != seen->singbox) {
    seen->xray = pid(Program::xray);
    seen->singbox = pid(Program::singbox);
    std::printf("  at %lld ms: xray %d, sing-box %d\n",
                static_cast<long long>(inMs(Clock::now().time_since_epoch()).count()), seen->xray,
                seen->singbox);
    std::fflush(stdout);
  }
  return G_SOURCE_CONTINUE;
}

TEST_F(ChaosClient, FollowsCommands) {
  auto engine = makeEngine();
  auto subscription = engine->statusStream().listen([](const VpnStatus& status) {
    std::printf("status %s\n  at %lld ms%s%s\n", std::string(stateName(status.state)).c_str(),
                static_cast<long long>(inMs(Clock::now().time_since_epoch()).count()),
                status.message ? ": " : "", status.message.value_or("").c_str());
    std::fflush(stdout);
  });
  SeenPrograms seen{engine.get()};
  const guint watch = g_timeout_add(20, &_printPrograms, &seen);
  Commands commands;
  g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &_readCommands, &commands);
  std::printf("ready\n");
  std::fflush(stdout);
  while (commands.open) {
    test::runLoopUntil([&] { return !commands.pending.empty() || !commands.open; }, 1h);
    for (const char command : std::exchange(commands.pending, {})) {
      if (command == 'c') async::spawn(engine->connect(route({world().reality()})), "connect");
      if (command == 'd') async::spawn(engine->disconnect(), "disconnect");
    }
  }
  test::runTask(engine->disconnect());
  g_source_remove(watch);
  std::printf("final %s\n", std::string(stateName(engine->status().state)).c_str());
  std::fflush(stdout);
}

// /proc/PID/ENTRY, or empty once the process has gone.
std::string _procText(int pid, const char* entry) {
  return readText("/proc/" + std::to_string(pid) + "/" + entry);
}

// What a chaos round may kill.
enum class Victim { xray, singbox, client };
constexpr const char* kVictimNames[] = {"xray", "sing-box", "client"};
// The moment of the round the kill was aimed at.
enum class Moment { connecting, connected, disconnecting };
constexpr const char* kMomentNames[] = {"connecting", "connected", "disconnecting"};

// What the rounds of one run saw.
struct ChaosTally {
  std::map<std::string, int> counts;
  std::vector<std::string> faults;
  Clock::duration longestClean{};
  Clock::duration connecting{};
  int connects = 0;
  int clients = 0;
};

// Rounds of chaos in one lab: each connects the client as the ordinary user, kills something at
// a random moment and checks what is left.
class ChaosRun {
 public:
  ChaosRun(const Lab& lab, unsigned seed) : _lab(lab), _random(seed), _install(lab.world()) {
    _prepareClient();
    _rules = lab.clientRules();
  }
  ChaosRun(const ChaosRun&) = delete;
  ChaosRun& operator=(const ChaosRun&) = delete;
  ~ChaosRun() { _stopClient(); }

  ChaosTally run(int kills);

 private:
  // The client's command line, as the gate's member in the client namespace.
  void _prepareClient() {
    _argv = {std::filesystem::read_symlink("/proc/self/exe"),
             "--gtest_filter=ChaosClient.FollowsCommands",
             std::string(kWorldFlag) + _install.worldFile()};
  }

  void _startClient() {
    _clientLog = _install.dir() + "/client-" + std::to_string(++_tally.clients) + ".log";
    int commands[2];
    if (pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int log = open(_clientLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) throw std::runtime_error("cannot write " + _clientLog);
    _client = _install.start(_install.member(), _argv, commands[0], log, log, TunDevice::open,
                             {{kClientEnv, "1"}});
    close(commands[0]);
    close(log);
    _commands = commands[1];
    if (!_waitForLine({"ready"}, 30s)) {
      throw std::runtime_error("the client did not start:\n" + readText(_clientLog));
    }
  }

  void _send(char command) const {
    if (write(_commands, &command, 1) != 1) throw std::runtime_error("the client is gone");
  }

  std::vector<std::string> _lines() const {
    std::istringstream text(readText(_clientLog));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> _statuses() const {
    std::vector<std::string> statuses;
    for (const std::string& line : _lines()) {
      if (line.starts_with("status ")) statuses.push_back(line.substr(7));
    }
    return statuses;
  }
  std::string _lastStatus() const {
    const auto all = _statuses();
    return all.empty() ? "none" : all.back();
  }

  // Whether the client printed one of `wanted` (after its first `skip` lines) within `limit`.
  bool _waitForLine(const std::vector<std::string>& wanted, std::chrono::milliseconds limit,
                    std::size_t skip = 0) const {
    const auto until = Clock::now() + limit;
    do {
      const auto all = _lines();
      for (std::size_t i = skip; i < all.size(); ++i) {
        if (std::find(wanted.begin(), wanted.end(), all[i]) != wanted.end()) return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    return false;
  }

  int _below(int limit) { return static_cast<int>(_random() % unsigned(std::max(limit, 1))); }

  // The processes in the client namespace that still run: an ended child that its new parent
  // has not reaped yet holds nothing (no TUN, no socket) and counts as gone.
  std::vector<int> _running() const {
    std::vector<int> running;
    for (int pid : _lab.clientPids()) {
      const std::string stat = _procText(pid, "stat");
      const std::size_t name = stat.rfind(')');
      const char state = name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : 'X';
      if (state != 'Z' && state != 'X') running.push_back(pid);
    }
    return running;
  }

  // The process among `running` (default: those in the client namespace now) that runs `victim`
  // from the user's cores.
  int _pidOf(Victim victim, std::optional<std::vector<int>> running = std::nullopt) const {
    const std::string path = _install.coresDir() + "/" + kVictimNames[int(victim)];
    for (int pid : running ? *running : _running()) {
      const std::string cmdline = _procText(pid, "cmdline");
      if (std::string(cmdline.c_str()) == path) return pid;
    }
    return -1;
  }

  // Both cores run and the TUN interface is there.
  bool _tunnelRuns() const {
    const std::vector<int> running = _running();
    return _pidOf(Victim::xray, running) > 0 && _pidOf(Victim::singbox, running) > 0 &&
           !_lab.clientTunInterfaces().empty();
  }

  // What is still there that should not be: processes other than the client, TUN interfaces,
  // routing rules sing-box added. After a sing-box was killed with SIGKILL its rules stay (it
  // cannot remove them, and the client has no right to), but they must route nothing: they
  // point at sing-box's table, whose routes went with the interface.
  std::string _leftovers() const {
    std::string found;
    for (int pid : _running()) {
      if (pid == _client) continue;
      std::string cmdline = _procText(pid, "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const std::string status = _procText(pid, "status");
      const std::size_t parent = status.find("PPid:");
      // Gone since it was listed.
      if (parent == std::string::npos) continue;
      found += "process " + std::to_string(pid) + " (" +
               status.substr(parent, status.find('\n', parent) - parent) + "): " + cmdline + "\n";
    }
    found += _lab.clientTunInterfaces();
    const std::string rules = _lab.clientRules();
    if (rules != _rules && !(_staleRules && _singboxTableEmpty())) found += "rules:\n" + rules;
    return found;
  }

  bool _singboxTableEmpty() const {
    const std::string& ns = _lab.world().clientNs;
    return check({"ip", "-n", ns, "route", "show", "table", kSingboxTable}).empty() &&
           check({"ip", "-n", ns, "-6", "route", "show", "table", kSingboxTable}).empty();
  }

  // Waits until nothing is left; empty, or what was left when the limit passed.
  std::string _waitUntilClean(Clock::time_point since) {
    std::string found;
    while (!(found = _leftovers()).empty() && Clock::now() - since < kCleanLimit) {
      std::this_thread::sleep_for(10ms);
    }
    if (found.empty()) _tally.longestClean = std::max(_tally.longestClean, Clock::now() - since);
    return found;
  }

  // Ends the client by closing its commands; its log afterwards.
  std::string _stopClient() {
    if (_client <= 0) return "";
    close(_commands);
    const auto until = Clock::now() + 30s;
    int status = 0;
    while (waitpid(_client, &status, WNOHANG) == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    if (waitpid(_client, &status, WNOHANG) == 0) {
      kill(_client, SIGKILL);
      waitpid(_client, &status, 0);
    }
    _client = -1;
    return readText(_clientLog);
  }

  // The client's last words, for a fault.
  std::string _clientTail() const {
    const auto all = _lines();
    std::string tail = "client said:\n";
    for (std::size_t i = all.size() > 30 ? all.size() - 30 : 0; i < all.size(); ++i) {
      tail += "  " + all[i] + "\n";
    }
    return tail;
  }

  // The ends of the engine's logs from the last client that wrote any.
  std::string _engineLogs() const {
    namespace fs = std::filesystem;
    fs::path newest;
    fs::file_time_type newestTime;
    // A client that ends normally removes its directory, maybe while this looks.
    std::error_code ignored;
    for (fs::recursive_directory_iterator entries(_install.member().home, ignored), end;
         entries != end; entries.increment(ignored)) {
      const fs::directory_entry& entry = *entries;
      if (entry.path().parent_path().filename() != "logs" || !entry.is_regular_file(ignored)) {
        continue;
      }
      const fs::file_time_type written = entry.last_write_time(ignored);
      if (newest.empty() || written > newestTime) {
        newest = entry.path();
        newestTime = written;
      }
    }
    if (newest.empty()) return "";
    std::string text;
    for (const auto& entry : fs::directory_iterator(newest.parent_path(), ignored)) {
      const std::string log = readText(entry.path());
      text += "--- " + entry.path().string() + "\n" +
              log.substr(log.size() > 1500 ? log.size() - 1500 : 0) + "\n";
    }
    return text;
  }

  void _fault(const std::string& text) { _tally.faults.push_back(text); }
  void _killClient(const std::string& round, const std::string& when);
  void _killCore(Victim victim, int pid, const std::string& round, const std::string& when);

  const Lab& _lab;
  std::mt19937 _random;
  GateInstall _install;
  std::vector<std::string> _argv;
  std::string _rules;
  std::string _clientLog;
  pid_t _client = -1;
  int _commands = -1;
  bool _staleRules = false;
  Clock::duration _connectTime = 1500ms;  // a running mean, for kills while connecting
  ChaosTally _tally;
};

ChaosTally ChaosRun::run(int kills) {
  for (int round = 1; round <= kills; ++round) {
    const std::string name = "kill " + std::to_string(round);
    if (_client <= 0) _startClient();
    // A round starts with the client disconnected or failed: it never comes up by itself.
    if (const std::string last = _lastStatus();
        last != "none" && last != "error" && last != "disconnected") {
      _fault(name + ": the round began with the client " + last);
    }
    const auto moment = Moment(_below(3));
    const std::size_t before = _lines().size();
    const auto asked = Clock::now();
    _send('c');
    if (moment == Moment::connecting) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(_below(int(inMs(_connectTime).count()))));
    } else {
      if (!_waitForLine({"status connected", "status error"}, 30s, before)) {
        _fault(name + ": the connect did not finish");
      }
      if (_lastStatus() == "connected") {
        _connectTime = (_connectTime + (Clock::now() - asked)) / 2;
        _tally.connecting += Clock::now() - asked;
        ++_tally.connects;
      }
      // The engine stops the cores within a few tens of milliseconds of a disconnect.
      if (moment == Moment::disconnecting) _send('d');
      std::this_thread::sleep_for(
          std::chrono::milliseconds(_below(moment == Moment::disconnecting ? 40 : 100)));
    }
    const std::string when =
        std::string(kMomentNames[int(moment)]) + " (status " + _lastStatus() + ")";
    auto victim = Victim(_below(3));
    const int pid = victim == Victim::client ? -1 : _pidOf(victim);
    if (pid < 0) victim = Victim::client;
    ++_tally.counts[std::string(kVictimNames[int(victim)]) + " while " + when];
    if (victim == Victim::client) {
      _killClient(name, when);
    } else {
      _killCore(victim, pid, name, when);
    }
  }
  if (_client <= 0) _startClient();
  // A last connect and disconnect, which must work after it all.
  _send('c');
  if (!_waitForLine({"status connected"}, 30s)) _fault("the last connect failed" + _clientTail());
  const std::string log = _stopClient();
  if (log.find("final disconnected") == std::string::npos) _fault("the last client ended:\n" + log);
  if (const std::string left = _waitUntilClean(Clock::now()); !left.empty()) {
    _fault("left at the end:\n" + left + _clientTail());
  }
  return _tally;
}

// The client dies by any signal; within the limit nothing of it may be left.
void ChaosRun::_killClient(const std::string& round, const std::string& when) {
  const int signal = std::vector<int>{SIGKILL, SIGTERM, SIGINT, SIGHUP}[_below(4)];
  ++_tally.counts["client ended by SIG" + std::string(sigabbrev_np(signal))];
  ::kill(_client, signal);
  int status = 0;
  const auto until = Clock::now() + 10s;
  while (waitpid(_client, &status, WNOHANG) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  if (waitpid(_client, &status, WNOHANG) == 0) {
    _fault(round + ": the client outlived SIG" + sigabbrev_np(signal));
    ::kill(_client, SIGKILL);
    waitpid(_client, &status, 0);
  }
  const auto died = Clock::now();
  close(_commands);
  _client = -1;
  if (const std::string left = _waitUntilClean(died); !left.empty()) {
    _fault(round + ": after the client died while " + when + ", 2 s later:\n" + left +
           _clientTail());
    for (int stray : _lab.clientPids()) ::kill(stray, SIGKILL);
    std::this_thread::sleep_for(500ms);
  }
}

// A core dies by SIGKILL, the one signal it cannot answer. Within the limit the client must
// have taken the rest down and say so; or, when the kill came while connecting, be up again
// on programs that run (the engine tries sing-box twice), which is just as true.
void ChaosRun::_killCore(Victim victim, int pid, const std::string& round,
                         const std::string& when) {
  const std::size_t statusesBefore = _statuses().size();
  const auto killed = Clock::now();
  ::kill(pid, SIGKILL);
  if (victim == Victim::singbox) _staleRules = true;
  std::string left;
  std::string last;
  bool down = false;
  bool up = false;
  auto settle = [&](Clock::time_point since) {
    while (Clock::now() - since < kCleanLimit) {
      left = _leftovers();
      const std::vector<std::string> statuses = _statuses();
      last = statuses.empty() ? "none" : statuses.back();
      down = left.empty() && (last == "error" || last == "disconnected");
      up = last == "connected" && statuses.size() > statusesBefore && _tunnelRuns();
      if (down || up) return;
      std::this_thread::sleep_for(10ms);
    }
  };
  settle(killed);
  if (down) _tally.longestClean = std::max(_tally.longestClean, Clock::now() - killed);
  std::string outcome = last;
  if (!down && !up && last == "connecting") {
    // Still connecting, which is true while the engine tries its second sing-box: its verdict
    // then counts as the kill's, from the moment it came.
    const std::size_t skip = _lines().size();
    _waitForLine({"status connected", "status error"}, 30s, skip);
    settle(Clock::now());
    outcome = "connecting, then " + last;
  }
  if (down || up) {
    ++_tally.counts["after a core was killed: " + outcome];
  } else {
    _fault(round + ": " + kVictimNames[int(victim)] + " killed while " + when +
           ", 2 s later status " + outcome + "\nkilled at " +
           std::to_string(inMs(killed.time_since_epoch()).count()) + " ms\n" + left +
           _clientTail() + _engineLogs());
  }
  if (up) {
    const std::size_t skip = _lines().size();
    _send('d');
    if (!_waitForLine({"status disconnected"}, 30s, skip)) {
      _fault(round + ": the disconnect after it did not finish");
    }
    if (const std::string stayed = _waitUntilClean(Clock::now()); !stayed.empty()) {
      _fault(round + ": after the disconnect, 2 s later:\n" + stayed);
    }
  }
  // A sing-box that ends on its own terms removes the rules a killed one left.
  if (_staleRules && _lab.clientRules() == _rules) _staleRules = false;
}

class Chaos : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    if (IsSkipped()) return;
    if (programPath("setcap").empty()) GTEST_SKIP() << "setcap is not installed";
  }
};

TEST_F(Chaos, TwoHundredRandomKills) {
  ChaosTally tally;
  // Printed, so that a failing sequence can be run again.
  const unsigned seed = std::random_device{}();
  {
    ChaosRun run(lab(), seed);
    tally = run.run(kKills);
  }
  std::printf(
      "chaos: seed %u, %d kills, %d clients started, longest clean-up %lld ms, connects took "
      "%lld ms on average\n",
      seed, kKills, tally.clients, static_cast<long long>(inMs(tally.longestClean).count()),
      static_cast<long long>(inMs(tally.connecting / std::max(tally.connects, 1)).count()));
  for (const auto& [what, count] : tally.counts) std::printf("  %4d  %s\n", count, what.c_str());
  for (const std::string& fault : tally.faults) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace zolvo::tunnel
