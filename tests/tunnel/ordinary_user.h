#pragma once

// A copy of this test program, run as the ordinary user nobody inside the lab's client namespace
// and a mount namespace of its own, where some files are bound over the system's (a TUN device
// open to users, a pkexec stand-in): the client as a desktop user runs it. Everything is made
// before the fork, since the child of a process with threads may only make async-signal-safe
// calls.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zolvo::tunnel {

inline constexpr uid_t kOrdinaryUser = 65534;  // nobody

class OrdinaryUserClient {
 public:
  struct Bind {
    std::string source;
    std::string target;
  };

  // Runs the test `test` ("Suite.Name") with the world file `worldFile`; `home` is the user's
  // home and temporary directory; `environment` comes on top of this process's.
  OrdinaryUserClient(const std::string& clientNs, const std::string& test,
                     const std::string& worldFile, const std::string& home, std::vector<Bind> binds,
                     const std::map<std::string, std::string>& environment);

  // Starts it with `in` as its standard input and its output going to `log`; answers its
  // process id. std::runtime_error when it cannot fork.
  pid_t start(int in, int log) const;

 private:
  std::vector<std::string> _argv;
  std::vector<std::string> _environment;
  std::vector<Bind> _binds;
};

}  // namespace zolvo::tunnel
