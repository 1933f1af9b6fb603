#include "platform/openvpn_management.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <optional>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include "async/completer.h"
#include "async/gio.h"
#include "async/spawn.h"
#include "async/timeout.h"
#include "models/errors.h"

namespace zolvo {

namespace {

constexpr std::string_view kCompleted = "Initialization Sequence Completed";
constexpr std::string_view kPasswordNotice = ">PASSWORD:";
constexpr std::string_view kPasswordNeeded = "Need ";
// Deeper than any wrapper (pkexec, a tracer) between the engine and OpenVPN.
constexpr int kLongestAncestry = 16;

bool _digits(std::string_view text, std::size_t from, std::size_t count) {
  if (text.size() < from + count) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!g_ascii_isdigit(text[i])) return false;
  }
  return true;
}

// The length of a leading "2026-12-19 03:00:00 " or "Sat Dec 19 03:00:00 2026 ", else 0.
std::size_t _timestampLength(std::string_view line) {
  if (_digits(line, 0, 4) && line.size() > 20 && line[4] == '-' && _digits(line, 5, 2) &&
      line[7] == '-' && _digits(line, 8, 2) && line[10] == ' ' && _digits(line, 11, 2) &&
      line[13] == ':' && _digits(line, 14, 2) && line[16] == ':' && _digits(line, 17, 2) &&
      line[19] == ' ') {
    return 20;
  }
  // "Www Mmm dd HH:MM:SS YYYY ": the day of the month may be padded with a blank.
  if (line.size() > 25 && g_ascii_isalpha(line[0]) && line[3] == ' ' && line[7] == ' ' &&
      (g_ascii_isdigit(line[8]) || line[8] == ' ') && g_ascii_isdigit(line[9]) && line[10] == ' ' &&
      _digits(line, 11, 2) && line[13] == ':' && _digits(line, 14, 2) && line[16] == ':' &&
      _digits(line, 17, 2) && line[19] == ' ' && _digits(line, 20, 4) && line[24] == ' ') {
    return 25;
  }
  return 0;
}

// The parent of process `pid`, from /proc; none once it is gone.
std::optional<int> _parentOf(int pid) {
  gchar* contents = nullptr;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return std::nullopt;
  const std::string stat(contents);
  g_free(contents);
  // "PID (NAME) STATE PPID ...": the name may hold anything, the fields after it do not.
  const std::size_t name = stat.rfind(')');
  if (name == std::string::npos) return std::nullopt;
  int parent = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + name + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return parent;
}

// Whether `pid` is `ancestor` or was started by it, or by a process it started.
bool _startedBy(int pid, int ancestor) {
  for (int depth = 0; depth < kLongestAncestry && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    const std::optional<int> parent = _parentOf(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace

std::string_view openVpnMessage(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.substr(_timestampLength(line));
}

bool isOpenVpnCompletionLine(std::string_view line) {
  return openVpnMessage(line) == kCompleted;
}

struct OpenVpnManagement::State {
  std::string path;
  ino_t socketFile = 0;  // the socket file this listener made, which alone it removes
  async::GPtr<GSocketService> service;
  gulong incoming = 0;
  int expectedPid = 0;
  async::Completer<void> accepted;
  async::GPtr<GSocketConnection> connection;
  async::GPtr<GDataInputStream> input;
  // Lines the reader took and no exchange has yet; notifications are handled as they come.
  std::deque<std::string> lines;
  std::optional<async::Completer<void>> arrived;
  bool ended = false;
  std::function<void(const std::string&)> onPasswordRequest;

  ~State() { stopListening(); }

  void stopListening() {
    if (!service) return;
    g_signal_handler_disconnect(service.get(), incoming);
    g_socket_service_stop(service.get());
    g_socket_listener_close(G_SOCKET_LISTENER(service.get()));
    service.reset();
    GStatBuf file;
    if (g_lstat(path.c_str(), &file) == 0 && file.st_ino == socketFile) g_unlink(path.c_str());
  }

  void wake() {
    if (!arrived) return;
    async::Completer<void> waiting = *arrived;
    arrived.reset();
    waiting.complete();
  }
};

namespace {

using State = OpenVpnManagement::State;

// Reads OpenVPN's lines until the connection ends: password requests go to their handler at
// once, everything else to the exchange that waits for it.
async::Task<void> _read(std::shared_ptr<State> state) {
  GDataInputStream* input = state->input.get();
  while (true) {
    async::GPtr<GAsyncResult> result =
        co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, c, cb, d);
        });
    GError* error = nullptr;
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish(input, result.get(), &length, &error);
    if (error) g_error_free(error);
    if (!line) break;
    std::string text(line, length);
    g_free(line);
    if (text.ends_with('\r')) text.pop_back();
    if (text.starts_with(kPasswordNotice)) {
      const std::string request = text.substr(kPasswordNotice.size());
      if (request.starts_with(kPasswordNeeded) && state->onPasswordRequest) {
        state->onPasswordRequest(request);
      }
      continue;
    }
    state->lines.push_back(std::move(text));
    state->wake();
  }
  state->ended = true;
  state->input.reset();
  state->connection.reset();
  state->wake();
}

void _take(const std::shared_ptr<State>& state, GSocketConnection* connection) {
  state->connection.reset(G_SOCKET_CONNECTION(g_object_ref(connection)));
  state->stopListening();
  state->input.reset(
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
  g_data_input_stream_set_newline_type(state->input.get(), G_DATA_STREAM_NEWLINE_TYPE_ANY);
  async::spawn(_read(state), "reading OpenVPN's management connection");
  state->accepted.complete();
}

// Whether the peer of `connection` is the OpenVPN that `state` waits for.
bool _isExpectedPeer(const State& state, GSocketConnection* connection) {
  GError* error = nullptr;
  GCredentials* credentials =
      g_socket_get_credentials(g_socket_connection_get_socket(connection), &error);
  if (!credentials) {
    g_error_free(error);
    return false;
  }
  const pid_t pid = g_credentials_get_unix_pid(credentials, nullptr);
  const uid_t uid = g_credentials_get_unix_user(credentials, nullptr);
  g_object_unref(credentials);
  return (uid == 0 || uid == getuid()) && state.expectedPid > 0 &&
         _startedBy(pid, state.expectedPid);
}

gboolean _incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  const std::shared_ptr<State> state = static_cast<std::weak_ptr<State>*>(data)->lock();
  if (state && !state->connection && _isExpectedPeer(*state, connection)) {
    _take(state, connection);
  } else {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  }
  return TRUE;
}

async::Task<void> _waitAccepted(async::Completer<void> accepted) {
  co_await accepted.wait();
}

// The next line of OpenVPN's that no exchange has taken yet.
async::Task<std::string> _nextLine(std::shared_ptr<State> state) {
  while (state->lines.empty()) {
    if (state->ended) throw AppException("OpenVPN закрыл управление");
    state->arrived.emplace();
    co_await state->arrived->wait();
  }
  std::string line = std::move(state->lines.front());
  state->lines.pop_front();
  co_return line;
}

async::Task<void> _write(std::shared_ptr<State> state, std::string text) {
  if (!state->connection) throw AppException("управление OpenVPN не подключено");
  // Answers to earlier commands that came too late are of no use now.
  state->lines.clear();
  GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(state->connection.get()));
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_write_all_async(output, text.data(), text.size(), G_PRIORITY_DEFAULT, c, cb,
                                        d);
      });
  GError* error = nullptr;
  g_output_stream_write_all_finish(output, result.get(), nullptr, &error);
  async::throwIfError(error);
}

async::Task<std::string> _stateExchange(std::shared_ptr<State> state) {
  co_await _write(state, "state\r\n");
  std::string name;
  // "TIME,STATE,..." then "END"; other lines answer earlier commands.
  for (;;) {
    const std::string line = co_await _nextLine(state);
    if (line == "END") break;
    const std::size_t first = line.find(',');
    if (first == std::string::npos || first == 0 || !_digits(line, 0, first)) continue;
    const std::size_t second = line.find(',', first + 1);
    name = line.substr(first + 1,
                       second == std::string::npos ? std::string::npos : second - first - 1);
  }
  co_return name;
}

}  // namespace

OpenVpnManagement::OpenVpnManagement(std::string path) : _state(std::make_shared<State>()) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw AppException(
        "Путь к каталогу приложения слишком длинный для сокета управления OpenVPN: " + path);
  }
  _state->path = std::move(path);
  // A socket file cannot be reused; one that a crashed run left would refuse the new listener.
  g_unlink(_state->path.c_str());
  _state->service.reset(g_socket_service_new());
  // Nothing is taken before accept() knows whom to take.
  g_socket_service_stop(_state->service.get());
  async::GPtr<GSocketAddress> address(g_unix_socket_address_new(_state->path.c_str()));
  GError* error = nullptr;
  g_socket_listener_add_address(G_SOCKET_LISTENER(_state->service.get()), address.get(),
                                G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr,
                                &error);
  if (error) {
    _state->service.reset();
    async::throwIfError(error);
  }
  // The directory is the user's alone; the socket's own mode says the same.
  g_chmod(_state->path.c_str(), 0600);
  GStatBuf file;
  if (g_lstat(_state->path.c_str(), &file) == 0) _state->socketFile = file.st_ino;
  _state->incoming = g_signal_connect_data(
      _state->service.get(), "incoming", G_CALLBACK(_incoming), new std::weak_ptr<State>(_state),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); },
      GConnectFlags(0));
}

OpenVpnManagement::~OpenVpnManagement() {
  close();
}

async::Task<void> OpenVpnManagement::accept(int pid, std::chrono::milliseconds limit) {
  const std::shared_ptr<State> state = _state;
  if (!state->accepted.isCompleted()) {
    state->expectedPid = pid;
    g_socket_service_start(state->service.get());
  }
  co_await async::withTimeout(_waitAccepted(state->accepted), limit);
}

void OpenVpnManagement::onPasswordRequest(std::function<void(const std::string&)> handler) {
  _state->onPasswordRequest = std::move(handler);
}

async::Task<std::string> OpenVpnManagement::state(std::chrono::milliseconds limit) {
  co_return co_await async::withTimeout(_stateExchange(_state), limit);
}

async::Task<void> OpenVpnManagement::stop(std::chrono::milliseconds limit) {
  const std::shared_ptr<State> state = _state;
  if (state->connection) {
    try {
      co_await async::withTimeout(_write(state, "signal SIGTERM\r\n"), limit);
    } catch (const std::exception&) {
      // Closing below ends OpenVPN all the same.
    }
  }
  close();
}

void OpenVpnManagement::close() {
  const std::shared_ptr<State> state = _state;
  state->stopListening();
  if (!state->accepted.isCompleted()) {
    state->accepted.fail(std::make_exception_ptr(AppException("управление OpenVPN закрыто")));
  }
  // Shut down rather than closed: the reader's pending read ends with it, and OpenVPN sees the
  // end at once.
  if (state->connection) {
    g_socket_shutdown(g_socket_connection_get_socket(state->connection.get()), TRUE, TRUE, nullptr);
  }
  state->onPasswordRequest = nullptr;
}

}  // namespace zolvo
