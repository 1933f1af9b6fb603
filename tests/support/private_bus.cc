#include "support/private_bus.h"

#include <csignal>
#include <stdexcept>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_task.h"

namespace zolvo::test {

std::string sessionBusConfig() {
  return ZOLVO_SOURCE_DIR "/tests/dbus/session.conf";
}

std::string systemBusConfig() {
  return ZOLVO_SOURCE_DIR "/tests/dbus/system.conf";
}

namespace {

std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string takeMessage(GError* error) {
  std::string message = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return message;
}

}  // namespace

std::string startDaemon(const std::vector<std::string>& argv, int& pid, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = -1;
  GError* error = nullptr;
  GPid child = 0;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                            (quiet ? G_SPAWN_STDERR_TO_DEV_NULL : 0)),
                                endWithTheTest, nullptr, &child, nullptr, &out, nullptr, &error)) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + takeMessage(error));
  }
  pid = child;
  std::string line = readLine(out);
  close(out);
  if (line.empty()) throw std::runtime_error(argv[0] + " did not start");
  return line;
}

void endWithTheTest(void* /*unused*/) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

void stopDaemon(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

PrivateBus::PrivateBus(const std::string& config) {
  _address = startDaemon(
      {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, _pid);
}

PrivateBus::~PrivateBus() {
  stopDaemon(_pid);
}

std::string busAddress(GBusType bus) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (address == nullptr) throw std::runtime_error(takeMessage(error));
  std::string result = address;
  g_free(address);
  return result;
}

BusPeer::BusPeer(const std::string& address) {
  GError* error = nullptr;
  _bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (_bus == nullptr) throw std::runtime_error(takeMessage(error));
}

void BusPeer::own(const std::string& name) {
  _ownerId = g_bus_own_name_on_connection(
      _bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer self) {
        static_cast<BusPeer*>(self)->_owned = true;
      },
      nullptr, this, nullptr);
  if (!runLoopUntil([this] { return _owned; })) throw std::runtime_error(name + " not owned");
}

BusPeer::~BusPeer() {
  if (_ownerId != 0) g_bus_unown_name(_ownerId);
  g_dbus_connection_close_sync(_bus, nullptr, nullptr);
  g_object_unref(_bus);
}

std::string BusPeer::uniqueName() const {
  return g_dbus_connection_get_unique_name(_bus);
}

}  // namespace zolvo::test
