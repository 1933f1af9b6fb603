#include "platform/openvpn_management.h"

#include <gio/gio.h>

#include "async/gio.h"
#include "async/timeout.h"
#include "models/errors.h"

namespace zolvo {

namespace {

constexpr std::string_view kCompleted = "Initialization Sequence Completed";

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

}  // namespace

bool isOpenVpnCompletionLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.substr(_timestampLength(line)) == kCompleted;
}

struct OpenVpnManagement::State {
  async::GPtr<GSocketListener> listener;
  async::GPtr<GSocketConnection> connection;
  async::GPtr<GDataInputStream> input;
  bool opened = false;
};

OpenVpnManagement::OpenVpnManagement(std::uint16_t port) : _state(std::make_shared<State>()) {
  _state->listener.reset(g_socket_listener_new());
  async::GPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  async::GPtr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), port));
  GError* error = nullptr;
  g_socket_listener_add_address(_state->listener.get(), address.get(), G_SOCKET_TYPE_STREAM,
                                G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error);
  async::throwIfError(error);
}

async::Task<void> OpenVpnManagement::open(std::string password, std::chrono::milliseconds limit) {
  const std::shared_ptr<State> state = _state;
  if (state->opened) co_return;
  if (!state->listener) throw AppException("управление OpenVPN закрыто");
  auto accept = [](std::shared_ptr<State> shared) -> async::Task<void> {
    async::GPtr<GAsyncResult> result =
        co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          g_socket_listener_accept_async(shared->listener.get(), c, cb, d);
        });
    GError* error = nullptr;
    GSocketConnection* connection =
        g_socket_listener_accept_finish(shared->listener.get(), result.get(), nullptr, &error);
    async::throwIfError(error);
    shared->connection.reset(connection);
  };
  co_await async::withTimeout(accept(state), limit);
  state->input.reset(
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(state->connection.get()))));
  g_data_input_stream_set_newline_type(state->input.get(), G_DATA_STREAM_NEWLINE_TYPE_ANY);
  // OpenVPN's prompt ends without a line break; the password answers it either way.
  co_await _write(state, password + "\r\n");
  state->opened = true;
}

async::Task<std::string> OpenVpnManagement::state() {
  const std::shared_ptr<State> state = _state;
  if (!state->opened) throw AppException("управление OpenVPN не подключено");
  co_await _write(state, "state\r\n");
  std::string name;
  // "TIME,STATE,..." then "END"; lines from ">" are notifications, others answer earlier lines.
  for (;;) {
    const std::string line = co_await _readLine(state);
    if (line == "END") break;
    const std::size_t first = line.find(',');
    if (line.starts_with('>') || first == std::string::npos || !_digits(line, 0, first)) continue;
    const std::size_t second = line.find(',', first + 1);
    name = line.substr(first + 1,
                       second == std::string::npos ? std::string::npos : second - first - 1);
  }
  co_return name;
}

async::Task<void> OpenVpnManagement::stop() {
  const std::shared_ptr<State> state = _state;
  if (state->opened) {
    try {
      co_await _write(state, "signal SIGTERM\r\n");
    } catch (const std::exception&) {
      // Closing below ends OpenVPN all the same.
    }
  }
  close();
}

void OpenVpnManagement::close() {
  _state->opened = false;
  _state->input.reset();
  if (_state->connection)
    g_io_stream_close(G_IO_STREAM(_state->connection.get()), nullptr, nullptr);
  _state->connection.reset();
  if (_state->listener) g_socket_listener_close(_state->listener.get());
  _state->listener.reset();
}

async::Task<std::string> OpenVpnManagement::_readLine(std::shared_ptr<State> state) {
  if (!state->input) throw AppException("управление OpenVPN закрыто");
  GDataInputStream* input = state->input.get();
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, c, cb, d);
      });
  GError* error = nullptr;
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(input, result.get(), &length, &error);
  async::throwIfError(error);
  if (!line) throw AppException("OpenVPN закрыл управление");
  std::string text(line, length);
  g_free(line);
  co_return text;
}

async::Task<void> OpenVpnManagement::_write(std::shared_ptr<State> state, std::string text) {
  if (!state->connection) throw AppException("управление OpenVPN закрыто");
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

}  // namespace zolvo
