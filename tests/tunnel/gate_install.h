#pragma once

// The capability gate as the package installs it, for tests that run the client as ordinary
// users: the group kGateGroup of its own in a copy of /etc/group, two users of its own in a copy
// of /etc/passwd, and a cores folder they can read with copies of the real programs, core-guard
// setgid to the group and the gated programs (sing-box, the kill switch's helper) root:group,
// mode 0750, each holding its capabilities. The copies
// stand over /etc/group, /etc/passwd and /dev/net/tun only inside the mount namespaces of the
// processes it starts; the machine's own files stay as they are.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "world.h"

namespace zolvo::tunnel {

struct GateUser {
  std::string login;
  uid_t uid = 0;
  gid_t gid = 0;     // its primary group, never the gate's
  std::string home;  // its own: HOME, TMPDIR and the XDG folders
};

// The TUN device a started process finds: open to users as desktops have it, or closed to
// them (root's, mode 0600).
enum class TunDevice { open, closed };

class GateInstall {
 public:
  explicit GateInstall(const World& world);
  GateInstall(const GateInstall&) = delete;
  GateInstall& operator=(const GateInstall&) = delete;

  const std::string& coresDir() const { return _cores; }
  gid_t group() const { return _group; }
  // In the group from the start.
  const GateUser& member() const { return _member; }
  // Not in the group until addMember().
  const GateUser& outsider() const { return _outsider; }
  // The world as the users see it: these cores, the lab's authority in a file they can read.
  const std::string& worldFile() const { return _worldFile; }
  const std::string& dir() const { return _dir.path(); }

  // Lists `user` in the group, in place: processes that run already see it at their next look.
  void addMember(const GateUser& user);

  // Starts `argv` in the client namespace as `user` with its primary group only, as a session
  // that began before any change to the group file; this process's environment with the
  // user's home for HOME, TMPDIR and the XDG folders, and `extra` on top. Its standard input,
  // output and error are `in`, `out` and `err`; this process is its parent. Its PID.
  pid_t start(const GateUser& user, const std::vector<std::string>& argv, int in, int out, int err,
              TunDevice tun = TunDevice::open,
              const std::map<std::string, std::string>& extra = {}) const;

 private:
  void _writeGroup() const;

  test::TempDir _dir;
  World _world;
  std::string _cores;
  std::string _worldFile;
  std::string _groupFile;
  std::string _passwdFile;
  gid_t _group = 0;
  GateUser _member;
  GateUser _outsider;
  std::vector<std::string> _members;
};

// Waits for `condition`, looking every 10 ms, at most `limit`.
template <class F>
bool waitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A program started through GateInstall::start as a user, its output going to a file, its
// input a pipe only this process writes to; killed when it goes unless it has ended.
class AsUser {
 public:
  AsUser(const GateInstall& install, const GateUser& user, const std::vector<std::string>& argv,
         TunDevice tun = TunDevice::open,
         const std::map<std::string, std::string>& environment = {});
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  ~AsUser();

  pid_t pid() const { return _pid; }
  std::string output() const;
  void say(const std::string& line) const;
  void terminate() const;
  // Its exit code once it has ended (within `limit`); -1 after a signal, -2 when still running.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  static inline int _runs = 0;
  std::string _log;
  pid_t _pid = -1;
  int _input = -1;
};

}  // namespace zolvo::tunnel
