#include "readiness_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zolvo::bench {

namespace {

// How often the /proc files are looked at between notifications.
constexpr timespec kPollInterval = {0, 250'000};

std::string addressText(int family, const void* data) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, data, text, sizeof text) != nullptr ? text : "";
}

// Whether a /proc/net/tcp file lists a listening socket on `hexPort` ("2A30").
bool listensIn(const char* file, const std::string& hexPort) {
  std::ifstream table(file);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > hexPort.size() &&
        local.compare(local.size() - hexPort.size(), hexPort.size(), hexPort) == 0 &&
        local[local.size() - hexPort.size() - 1] == ':') {
      return true;
    }
  }
  return false;
}

}  // namespace

ReadinessWatch::ReadinessWatch(std::uint16_t port)
    : _port(port), _childrenFile("/proc/self/task/" + std::to_string(getpid()) + "/children") {
  _netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (_netlink < 0) throw std::runtime_error("no rtnetlink socket");
  // A burst of route changes must not overflow it.
  const int buffer = 4 << 20;
  setsockopt(_netlink, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE | (1u << (RTNLGRP_IPV6_RULE - 1));
  if (bind(_netlink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      pipe2(_wake, O_CLOEXEC) != 0) {
    close(_netlink);
    throw std::runtime_error("cannot listen to rtnetlink");
  }
  _thread = std::thread([this] { _run(); });
}

ReadinessWatch::~ReadinessWatch() {
  stop();
  close(_netlink);
  close(_wake[0]);
  close(_wake[1]);
}

void ReadinessWatch::stop() {
  if (!_thread.joinable()) return;
  const char byte = 0;
  if (write(_wake[1], &byte, 1) != 1) std::perror("readiness watch");
  _thread.join();
}

std::optional<Clock::time_point> ReadinessWatch::childSeen(int pid) const {
  for (const auto& [child, at] : _children) {
    if (child == pid) return at;
  }
  return std::nullopt;
}

void ReadinessWatch::_run() {
  pollfd fds[] = {{_netlink, POLLIN, 0}, {_wake[0], POLLIN, 0}};
  for (;;) {
    ppoll(fds, 2, &kPollInterval, nullptr);
    _readNetlink();
    _lookForChildren();
    if (!_listening) _lookForListener();
    if (fds[1].revents != 0) return;
  }
}

void ReadinessWatch::_readNetlink() {
  alignas(nlmsghdr) char buffer[64 * 1024];
  for (;;) {
    const ssize_t size = recv(_netlink, buffer, sizeof buffer, 0);
    if (size <= 0) return;
    const Clock::time_point at = Clock::now();
    auto length = static_cast<unsigned>(size);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      const auto type = header->nlmsg_type;
      NetEvent event;
      event.removed =
          type == RTM_DELLINK || type == RTM_DELADDR || type == RTM_DELROUTE || type == RTM_DELRULE;
      event.at = at;
      if (type == RTM_NEWLINK || type == RTM_DELLINK) {
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
        event.ifindex = info->ifi_index;
        event.flags = info->ifi_flags;
        int rest = static_cast<int>(IFLA_PAYLOAD(header));
        for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, rest);
             attribute = RTA_NEXT(attribute, rest)) {
          if (attribute->rta_type == IFLA_IFNAME)
            event.name = static_cast<const char*>(RTA_DATA(attribute));
        }
      } else if (type == RTM_NEWADDR || type == RTM_DELADDR) {
        auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
        event.kind = NetEvent::Kind::address;
        event.ifindex = static_cast<int>(info->ifa_index);
        int rest = static_cast<int>(IFA_PAYLOAD(header));
        for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, rest);
             attribute = RTA_NEXT(attribute, rest)) {
          // IFA_LOCAL is the interface's own address on point-to-point links.
          if (attribute->rta_type == IFA_LOCAL ||
              (attribute->rta_type == IFA_ADDRESS && event.address.empty())) {
            event.address = addressText(info->ifa_family, RTA_DATA(attribute));
          }
        }
      } else if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
        auto* info = static_cast<rtmsg*>(NLMSG_DATA(header));
        event.kind = NetEvent::Kind::route;
        int rest = static_cast<int>(RTM_PAYLOAD(header));
        for (auto* attribute = RTM_RTA(info); RTA_OK(attribute, rest);
             attribute = RTA_NEXT(attribute, rest)) {
          if (attribute->rta_type == RTA_OIF)
            event.ifindex = *static_cast<const int*>(RTA_DATA(attribute));
        }
      } else if (type == RTM_NEWRULE || type == RTM_DELRULE) {
        event.kind = NetEvent::Kind::rule;
      } else {
        continue;
      }
      _events.push_back(std::move(event));
    }
  }
}

void ReadinessWatch::_lookForChildren() {
  std::ifstream file(_childrenFile);
  for (int pid = 0; file >> pid;) {
    if (!childSeen(pid)) _children.emplace_back(pid, Clock::now());
  }
}

void ReadinessWatch::_lookForListener() {
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, "%04X", _port);
  if (listensIn("/proc/net/tcp", hexPort) || listensIn("/proc/net/tcp6", hexPort)) {
    _listening = Clock::now();
  }
}

}  // namespace zolvo::bench
