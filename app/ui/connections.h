#pragma once

#include <vector>

#include <sigc++/connection.h>

namespace zolvo::ui {

// Handlers and timers that end with the object that owns this. Declared as the owner's last
// member, it cuts them before any other member goes, so that no handler runs on a half-destroyed
// widget (a child losing the focus as it is destroyed, a timer that fires later).
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() {
    for (auto& connection : _connections) connection.disconnect();
  }

  void add(sigc::connection connection) { _connections.push_back(connection); }

 private:
  std::vector<sigc::connection> _connections;
};

// One timer or handler at a time: a new one replaces the last; it ends with its owner.
class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ~ScopedConnection() { _connection.disconnect(); }

  ScopedConnection& operator=(sigc::connection connection) {
    _connection.disconnect();
    _connection = connection;
    return *this;
  }
  void disconnect() { _connection.disconnect(); }
  bool connected() const { return _connection.connected(); }

 private:
  sigc::connection _connection;
};

}  // namespace zolvo::ui
