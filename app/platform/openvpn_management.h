#pragma once

// OpenVPN's management interface, with OpenVPN as the connecting side ("management-client"):
// the client listens on a Unix socket in its own directory, OpenVPN connects to it as it starts,
// and OpenVPN ends itself (SIGTERM) once that connection closes or cannot be made. So an OpenVPN
// that runs as the superuser still ends with the client, however the client ends. Only the
// OpenVPN the client started is taken as the peer: the socket's peer credentials must show that
// process (pkexec runs OpenVPN in its own place) or one it started, as the superuser or as this
// user; anyone else is closed at once. Every exchange has a time limit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "async/task.h"

namespace zolvo {

// `line` of OpenVPN's output without its leading timestamp ("2026-12-19 03:00:00 " or
// "Sat Dec 19 03:00:00 2026 ") and its trailing "\r".
std::string_view openVpnMessage(std::string_view line);

// Whether `line` of OpenVPN's output is its own report that the tunnel is up: the whole message
// after the timestamp is "Initialization Sequence Completed".
bool isOpenVpnCompletionLine(std::string_view line);

class OpenVpnManagement {
 public:
  // Listens on the Unix socket `path`, in place of a socket file a crashed run left there.
  // AppException when the path is too long for a socket; GioError when listening fails.
  explicit OpenVpnManagement(std::string path);
  OpenVpnManagement(const OpenVpnManagement&) = delete;
  OpenVpnManagement& operator=(const OpenVpnManagement&) = delete;
  ~OpenVpnManagement();

  // Takes OpenVPN's connection: the first one that comes from the process `pid` or a process it
  // started, running as the superuser or as this user; every other connection is closed as it
  // comes. Then stops listening and removes the socket file, so that nobody connects later. At
  // once when done already; TimeoutError when no such connection came within `limit`;
  // AppException once closed.
  async::Task<void> accept(int pid, std::chrono::milliseconds limit);
  // Called with OpenVPN's request (">PASSWORD:Need 'Auth' username/password" gives "Need 'Auth'
  // username/password") when it asks for a password that its configuration lacks.
  void onPasswordRequest(std::function<void(const std::string&)> handler);
  // The state's name that the "state" command answers ("CONNECTED", "RECONNECTING", ...).
  // TimeoutError when the answer takes longer than `limit`; AppException when not connected.
  async::Task<std::string> state(std::chrono::milliseconds limit);
  // Asks OpenVPN to end, when it is connected, waiting at most `limit` for the command to go
  // out; then closes. Never fails.
  async::Task<void> stop(std::chrono::milliseconds limit);
  // Closes the connection and stops listening: OpenVPN ends itself.
  void close();

  // Shared with the socket's callbacks and the reader of the connection.
  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace zolvo
