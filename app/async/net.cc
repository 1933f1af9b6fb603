#include "async/net.h"

#include "async/timeout.h"

namespace zolvo::async {

namespace {

Task<TcpConnection> _connect(std::string host, std::uint16_t port) {
  GPtr<GSocketClient> client(g_socket_client_new());
  GPtr<GAsyncResult> result =
      co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_socket_client_connect_to_host_async(client.get(), host.c_str(), port, c, cb, d);
      });
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect_to_host_finish(client.get(), result.get(), &error);
  throwIfError(error);
  co_return TcpConnection(connection);
}

}  // namespace

Task<void> TcpConnection::write(std::string bytes) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(_connection.get()));
  GPtr<GAsyncResult> written = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb,
                                                    gpointer d) {
    g_output_stream_write_all_async(out, bytes.data(), bytes.size(), G_PRIORITY_DEFAULT, c, cb, d);
  });
  GError* error = nullptr;
  g_output_stream_write_all_finish(out, written.get(), nullptr, &error);
  throwIfError(error);
  GPtr<GAsyncResult> flushed =
      co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_flush_async(out, G_PRIORITY_DEFAULT, c, cb, d);
      });
  g_output_stream_flush_finish(out, flushed.get(), &error);
  throwIfError(error);
}

void TcpConnection::close() {
  if (_connection) g_io_stream_close(G_IO_STREAM(_connection.get()), nullptr, nullptr);
}

Task<TcpConnection> connectTcp(std::string host, std::uint16_t port,
                               std::chrono::milliseconds limit) {
  co_return co_await withTimeout(_connect(std::move(host), port), limit);
}

Task<std::vector<std::string>> resolveHost(std::string name) {
  GPtr<GResolver> resolver(g_resolver_get_default());
  GPtr<GAsyncResult> result =
      co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_resolver_lookup_by_name_async(resolver.get(), name.c_str(), c, cb, d);
      });
  GError* error = nullptr;
  GList* found = g_resolver_lookup_by_name_finish(resolver.get(), result.get(), &error);
  throwIfError(error);
  std::vector<std::string> addresses;
  for (GList* item = found; item; item = item->next) {
    gchar* text = g_inet_address_to_string(G_INET_ADDRESS(item->data));
    addresses.emplace_back(text);
    g_free(text);
  }
  g_resolver_free_addresses(found);
  co_return addresses;
}

}  // namespace zolvo::async
