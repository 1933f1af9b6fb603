#pragma once

// OpenVPN's management interface, with OpenVPN as the connecting side ("management-client"):
// the client listens on loopback, OpenVPN connects to it as it starts, and OpenVPN ends itself
// (SIGTERM) once that connection closes or cannot be made. So an OpenVPN that runs as the
// superuser still ends with the client, however the client ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "async/task.h"

namespace zolvo {

// Whether `line` of OpenVPN's output is its own report that the tunnel is up: the whole message
// after the timestamp is "Initialization Sequence Completed".
bool isOpenVpnCompletionLine(std::string_view line);

class OpenVpnManagement {
 public:
  // Listens on 127.0.0.1:`port`; GioError when that fails (the port is taken).
  explicit OpenVpnManagement(std::uint16_t port);

  // Waits at most `limit` for OpenVPN's connection and gives it the password; at once when that
  // happened already. TimeoutError, GioError.
  async::Task<void> open(std::string password, std::chrono::milliseconds limit);
  // The state's name that the "state" command answers ("CONNECTED", "RECONNECTING", ...).
  async::Task<std::string> state();
  // Asks OpenVPN to end, when it is connected; then closes. Never fails.
  async::Task<void> stop();
  // Closes the connection and stops listening: OpenVPN ends itself.
  void close();

 private:
  struct State;
  static async::Task<std::string> _readLine(std::shared_ptr<State> state);
  static async::Task<void> _write(std::shared_ptr<State> state, std::string text);
  std::shared_ptr<State> _state;
};

}  // namespace zolvo
