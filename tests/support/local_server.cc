#include "support/local_server.h"

#include <stdexcept>
#include <vector>

namespace zolvo::test {

namespace {

std::string takeError(GError* error) {
  std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// A self-signed certificate for 127.0.0.1, valid for two days.
GTlsCertificate* makeCertificate(const TempDir& dir) {
  std::string cert = dir.file("cert.pem");
  std::string key = dir.file("key.pem");
  std::vector<const char*> argv = {"openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1",
                                   "-nodes",
                                   "-days",
                                   "2",
                                   "-subj",
                                   "/CN=127.0.0.1",
                                   "-addext",
                                   "subjectAltName=IP:127.0.0.1",
                                   "-keyout",
                                   key.c_str(),
                                   "-out",
                                   cert.c_str(),
                                   nullptr};
  GError* error = nullptr;
  int status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv.data()), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, &error)) {
    throw std::runtime_error("openssl: " + takeError(error));
  }
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
  if (!certificate) throw std::runtime_error("certificate: " + takeError(error));
  return certificate;
}

void serve(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer handler) {
  (*static_cast<LocalServer::Handler*>(handler))(message);
}

}  // namespace

LocalServer::LocalServer(Scheme scheme) {
  GError* error = nullptr;
  auto options = SOUP_SERVER_LISTEN_IPV4_ONLY;
  if (scheme == Scheme::https) {
    GTlsCertificate* certificate = makeCertificate(_dir);
    _server = soup_server_new("tls-certificate", certificate, nullptr);
    g_object_unref(certificate);
    GTlsDatabase* database = g_tls_file_database_new(_dir.file("cert.pem").c_str(), &error);
    if (!database) throw std::runtime_error("trust: " + takeError(error));
    _trust.reset(database, &g_object_unref);
    options = SoupServerListenOptions(options | SOUP_SERVER_LISTEN_HTTPS);
  } else {
    _server = soup_server_new(nullptr, nullptr);
  }
  if (!soup_server_listen_local(_server, 0, options, &error)) {
    g_object_unref(_server);
    throw std::runtime_error("listen: " + takeError(error));
  }
  GSList* uris = soup_server_get_uris(_server);
  int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  _base = std::string(scheme == Scheme::https ? "https" : "http") +
          "://127.0.0.1:" + std::to_string(port);
}

LocalServer::~LocalServer() {
  soup_server_disconnect(_server);
  g_object_unref(_server);
}

void LocalServer::handle(const std::string& path, Handler handler) {
  soup_server_add_handler(_server, path.c_str(), &serve, new Handler(std::move(handler)),
                          [](gpointer handler) { delete static_cast<Handler*>(handler); });
}

std::string LocalServer::url(std::string_view path) const {
  return _base + std::string(path);
}

void respond(SoupServerMessage* message, int status, std::string_view body,
             const char* contentType) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, contentType, SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

}  // namespace zolvo::test
