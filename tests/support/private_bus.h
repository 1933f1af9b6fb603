#pragma once

// Private message buses for tests, and connections of their own to a bus, as another process
// on it (a panel, a notification server, logind) would have.

#include <string>
#include <vector>

#include <gio/gio.h>

namespace zolvo::test {

// Starts a daemon that prints one line when ready (its address, its display number) on
// standard output; returns that line and sets `pid`. A `quiet` one's standard error goes to
// /dev/null.
std::string startDaemon(const std::vector<std::string>& argv, int& pid, bool quiet = false);
void stopDaemon(int pid);
// A GSpawnChildSetupFunc: the child gets SIGTERM when the test process dies, so a crashed test
// leaves no X server or bus behind holding ctest's output open.
void endWithTheTest(void* unused);

// The configuration files of the tests' private session and system buses.
std::string sessionBusConfig();
std::string systemBusConfig();

// A private bus from `config`; ended on destruction.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& config);
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();
  const std::string& address() const { return _address; }

 private:
  int _pid = 0;
  std::string _address;
};

// The address of the session or the system bus as this process would find it.
std::string busAddress(GBusType bus);

// A connection of its own to the bus at `address`; closed on destruction, which gives its
// names up as a dying process would.
class BusPeer {
 public:
  explicit BusPeer(const std::string& address);
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;
  ~BusPeer();

  GDBusConnection* connection() const { return _bus; }
  std::string uniqueName() const;
  // Ends once the connection owns `name` (objects to serve under it are registered first).
  void own(const std::string& name);

 private:
  GDBusConnection* _bus = nullptr;
  unsigned _ownerId = 0;
  bool _owned = false;
};

}  // namespace zolvo::test
