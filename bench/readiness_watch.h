#pragma once

// What a connect has to wait for, seen from beside the engine in the client namespace: when
// each child of this process appeared, when a local TCP port first listened, and every
// rtnetlink notification about links, addresses, routes and rules, each with the moment it
// arrived. A thread of its own does the watching and never talks to the programs: it reads
// /proc and listens on a netlink socket, so nothing it does slows them down.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zolvo::bench {

using Clock = std::chrono::steady_clock;

struct NetEvent {
  enum class Kind { link, address, route, rule };
  Kind kind = Kind::link;
  bool removed = false;
  Clock::time_point at;
  int ifindex = 0;      // links, addresses; the output interface of routes
  unsigned flags = 0;   // links: IFF_*
  std::string name;     // links
  std::string address;  // addresses, without the prefix length
};

class ReadinessWatch {
 public:
  // Starts watching for `port` on the loopback address.
  explicit ReadinessWatch(std::uint16_t port);
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;
  ~ReadinessWatch();

  // Ends the watching; the answers below are read afterwards.
  void stop();

  // When the child `pid` of this process was first seen.
  std::optional<Clock::time_point> childSeen(int pid) const;
  // When the port was first seen listening.
  std::optional<Clock::time_point> listening() const { return _listening; }
  const std::vector<NetEvent>& events() const { return _events; }

 private:
  void _run();
  void _readNetlink();
  void _lookForChildren();
  void _lookForListener();

  std::uint16_t _port;
  int _netlink = -1;
  int _wake[2] = {-1, -1};
  std::string _childrenFile;
  std::vector<std::pair<int, Clock::time_point>> _children;
  std::optional<Clock::time_point> _listening;
  std::vector<NetEvent> _events;
  std::thread _thread;
};

}  // namespace zolvo::bench
