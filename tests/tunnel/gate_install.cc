#include "gate_install.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "async/process.h"
#include "commands.h"
#include "guard/gated_programs.h"
#include "platform/core_gate.h"

extern char** environ;

namespace zolvo::tunnel {

namespace {

namespace fs = std::filesystem;

// As the packages install them: NAME.capabilities in tools/package.
constexpr const char* kGatedPrograms[] = {ZOLVO_GATED_PROGRAMS};

// An id that names neither a user nor a group on this machine, above `after`.
unsigned _freeId(unsigned after) {
  for (unsigned id = after + 1;; ++id) {
    if (!getpwuid(id) && !getgrgid(id)) return id;
  }
}

// The machine's file without the lines for `names`, which the copy defines itself.
std::string _without(const std::string& file, const std::vector<std::string>& names) {
  std::istringstream lines(readText(file));
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    bool ours = false;
    for (const std::string& name : names) ours = ours || line.starts_with(name + ":");
    if (!ours) kept += line + "\n";
  }
  return kept;
}

void _mknodTun(const std::string& path, mode_t mode) {
  if (mknod(path.c_str(), S_IFCHR | mode, makedev(10, 200)) != 0) {
    throw std::runtime_error("mknod " + path + ": " + g_strerror(errno));
  }
  chmod(path.c_str(), mode);
}

void _chown(const std::string& path, uid_t uid, gid_t gid) {
  if (chown(path.c_str(), uid, gid) != 0) {
    throw std::runtime_error("chown " + path + ": " + g_strerror(errno));
  }
}

}  // namespace

GateInstall::GateInstall(const World& world) : _world(world) {
  _cores = _dir.file("cores");
  fs::create_directories(_cores);
  const std::string real = ZOLVO_CORES_DIR;
  // Reality needs no authority, so the real Xray serves as it is.
  for (const char* file : {"xray", "libxray-core.so", "geosite.dat"}) {
    if (fs::exists(real + "/" + file)) fs::copy_file(real + "/" + file, _cores + "/" + file);
  }
  fs::copy_file(world.coresDir + "/geoip.dat", _cores + "/geoip.dat");
  // The lab's: the real sing-box and the helper built here.
  for (const char* gated : kGatedPrograms) {
    fs::copy_file(world.coresDir + "/" + gated, _cores + "/" + gated);
  }
  fs::copy_file(TUNNEL_CORE_GUARD, _cores + "/core-guard");
  fs::copy_file(world.caFile, _dir.file("ca.crt"));
  chmod(_dir.path().c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(_dir.path())) {
    chmod(entry.path().c_str(), 0755);
  }

  const unsigned base = 60000 + static_cast<unsigned>(g_random_int_range(0, 4000));
  _group = _freeId(base);
  const unsigned memberId = _freeId(_group);
  const unsigned outsiderId = _freeId(memberId);
  _member = {"zolvo-gate-in", memberId, memberId, _dir.file("home-in")};
  _outsider = {"zolvo-gate-out", outsiderId, outsiderId, _dir.file("home-out")};
  _members = {_member.login};
  _passwdFile = _dir.file("passwd");
  std::string passwd = _without("/etc/passwd", {_member.login, _outsider.login});
  for (const GateUser* user : {&_member, &_outsider}) {
    passwd += user->login + ":x:" + std::to_string(user->uid) + ":" + std::to_string(user->gid) +
              "::" + user->home + ":/bin/sh\n";
    fs::create_directories(user->home);
    chmod(user->home.c_str(), 0700);
    _chown(user->home, user->uid, user->gid);
  }
  writeText(_passwdFile, passwd, 0644);
  _groupFile = _dir.file("group");
  _writeGroup();

  // As the package's scripts do it: owner and group first (chown clears the setgid bit and the
  // capabilities), then the modes, then the capabilities.
  _chown(_cores + "/core-guard", 0, _group);
  chmod((_cores + "/core-guard").c_str(), 02755);
  for (const char* gated : kGatedPrograms) {
    const std::string path = _cores + "/" + gated;
    _chown(path, 0, _group);
    chmod(path.c_str(), 0750);
    std::string capabilities =
        readText(std::string(ZOLVO_PACKAGE_DIR) + "/" + gated + ".capabilities");
    capabilities.erase(capabilities.find_last_not_of(" \n") + 1);
    check({"setcap", capabilities, path});
  }

  _mknodTun(_dir.file("tun-open"), 0666);
  _mknodTun(_dir.file("tun-closed"), 0600);

  World seen = world;
  seen.coresDir = _cores;
  seen.caFile = _dir.file("ca.crt");
  _worldFile = _dir.file("world.json");
  writeText(_worldFile, seen.toJson().dump(), 0644);
}

void GateInstall::_writeGroup() const {
  std::string members;
  for (const std::string& login : _members) members += (members.empty() ? "" : ",") + login;
  std::string group = _without("/etc/group", {kGateGroup, _member.login, _outsider.login});
  group += std::string(kGateGroup) + ":x:" + std::to_string(_group) + ":" + members + "\n";
  for (const GateUser* user : {&_member, &_outsider}) {
    group += user->login + ":x:" + std::to_string(user->gid) + ":\n";
  }
  // Written in place: the bind mounts show this very file.
  writeText(_groupFile, group, 0644);
}

void GateInstall::addMember(const GateUser& user) {
  _members.push_back(user.login);
  _writeGroup();
}

pid_t GateInstall::start(const GateUser& user, const std::vector<std::string>& argv, int in,
                         int out, int err, TunDevice tun,
                         const std::map<std::string, std::string>& extra) const {
  // Made before the fork: the child of a process with threads may only make
  // async-signal-safe calls.
  std::vector<std::string> command = {programPath("ip"),
                                      "netns",
                                      "exec",
                                      _world.clientNs,
                                      programPath("setpriv"),
                                      "--reuid=" + std::to_string(user.uid),
                                      "--regid=" + std::to_string(user.gid),
                                      "--clear-groups",
                                      "--inh-caps=-all"};
  command.insert(command.end(), argv.begin(), argv.end());
  std::map<std::string, std::string> environment;
  for (char** variable = environ; *variable; ++variable) {
    const std::string_view text(*variable);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      environment[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
  }
  for (const char* variable :
       {"HOME", "TMPDIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    environment[variable] = user.home;
  }
  environment["USER"] = environment["LOGNAME"] = user.login;
  environment["GSETTINGS_BACKEND"] = "memory";
  for (const auto& [name, value] : extra) environment[name] = value;
  std::vector<std::string> variables;
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> args;
  for (std::string& arg : command) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (std::string& variable : variables) env.push_back(variable.data());
  env.push_back(nullptr);
  const std::string tunNode = _dir.file(tun == TunDevice::open ? "tun-open" : "tun-closed");
  const std::pair<const char*, const char*> binds[] = {{_groupFile.c_str(), "/etc/group"},
                                                       {_passwdFile.c_str(), "/etc/passwd"},
                                                       {tunNode.c_str(), "/dev/net/tun"}};
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(126);
    }
    for (const auto& [from, to] : binds) {
      if (mount(from, to, nullptr, MS_BIND, nullptr) != 0) _exit(126);
    }
    // The test runner may have been started with signals ignored or blocked; the program must
    // meet them as a desktop's would.
    async::resetSignals();
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork");
  return pid;
}

AsUser::AsUser(const GateInstall& install, const GateUser& user,
               const std::vector<std::string>& argv, TunDevice tun,
               const std::map<std::string, std::string>& environment)
    : _log(install.dir() + "/run-" + std::to_string(++_runs) + ".log") {
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int out = open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot write " + _log);
  _pid = install.start(user, argv, input[0], out, out, tun, environment);
  close(input[0]);
  close(out);
  _input = input[1];
}

AsUser::~AsUser() {
  if (_input >= 0) close(_input);
  if (_pid > 0) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
}

std::string AsUser::output() const {
  return readText(_log);
}

void AsUser::say(const std::string& line) const {
  if (write(_input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("the program is gone");
  }
}

void AsUser::terminate() const {
  kill(_pid, SIGTERM);
}

int AsUser::wait(std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = waitUntil([&] { return waitpid(_pid, &status, WNOHANG) == _pid; }, limit);
  if (!ended) return -2;
  _pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zolvo::tunnel
