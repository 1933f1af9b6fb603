// The lab's web host: "/generate_204" answers 204, "/ip" answers with the caller's address.
// usage: tunnel_http_host ADDRESS PORT CERT KEY. Serves HTTPS, as the probes' real hosts do (so
// that Xray's HTTP entry carries them as a CONNECT tunnel). Prints "ready" once it listens and
// one line per request.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <libsoup/soup.h>

namespace {

void _serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
  const char* caller = soup_server_message_get_remote_host(message);
  std::printf("%s %s from %s\n", soup_server_message_get_method(message), path, caller);
  std::fflush(stdout);
  if (std::string(path) == "/generate_204") {
    soup_server_message_set_status(message, 204, nullptr);
  } else if (std::string(path) == "/ip") {
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, caller,
                                     std::string(caller).size());
  } else {
    soup_server_message_set_status(message, 404, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_files(argv[3], argv[4], &error);
  if (!certificate) {
    std::fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  SoupServer* server =
      soup_server_new("server-header", "lab", "tls-certificate", certificate, nullptr);
  soup_server_add_handler(server, nullptr, &_serve, nullptr, nullptr);
  GInetAddress* address = g_inet_address_new_from_string(argv[1]);
  GSocketAddress* socketAddress =
      g_inet_socket_address_new(address, static_cast<guint16>(std::atoi(argv[2])));
  if (!soup_server_listen(server, socketAddress, SOUP_SERVER_LISTEN_HTTPS, &error)) {
    std::fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
