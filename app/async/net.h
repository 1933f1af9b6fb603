#pragma once

// TCP connections and name resolution on the loop.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "async/gio.h"
#include "async/task.h"

namespace zolvo::async {

// An open TCP connection; dropping it closes it at once.
class TcpConnection {
 public:
  explicit TcpConnection(GSocketConnection* connection) : _connection(connection) {}

  // Writes all of `bytes` and flushes them; GioError on failure.
  Task<void> write(std::string bytes);
  void close();

 private:
  GPtr<GSocketConnection> _connection;
};

// Connects to `host` (an address, or a name resolved first) on `port`; TimeoutError when no
// connection is made within `limit`, GioError when it is refused or fails.
Task<TcpConnection> connectTcp(std::string host, std::uint16_t port,
                               std::chrono::milliseconds limit);

// The addresses that `name` resolves to, as texts, in the resolver's order; GioError when it
// does not resolve.
Task<std::vector<std::string>> resolveHost(std::string name);

}  // namespace zolvo::async
