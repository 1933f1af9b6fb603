#include "support/dev_service.h"

#include <sys/prctl.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <libsoup/soup.h>

namespace zolvo::test {

namespace {

constexpr std::string_view kListening = "listening on http://127.0.0.1:";

std::string scriptPath() {
  return std::string(ZOLVO_SOURCE_DIR) + "/tools/dev-service/dev_service.py";
}

std::string takeError(GError* error) {
  std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

DevService::Json readJsonFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("dev service: cannot read " + path);
  return DevService::Json::parse(file);
}

// The first line of the service's output; empty when it ended first.
std::string firstLine(GSubprocess* process) {
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
  g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(out), FALSE);
  GError* error = nullptr;
  char* line = g_data_input_stream_read_line_utf8(out, nullptr, nullptr, &error);
  g_object_unref(out);
  g_clear_error(&error);
  std::string result = line ? line : "";
  g_free(line);
  return result;
}

void stop(GSubprocess* process) {
  g_subprocess_send_signal(process, SIGTERM);
  g_subprocess_wait(process, nullptr, nullptr);
  g_object_unref(process);
}

}  // namespace

DevService::DevService(std::optional<Json> data)
    : _data(data ? std::move(*data) : readJsonFile(demoDataPath())) {
  std::string dataFile = data ? _dir.file("data.json") : demoDataPath();
  if (data) std::ofstream(dataFile) << _data.dump();

  char* python = g_find_program_in_path("python3");
  if (!python) throw std::runtime_error("dev service: python3 is not installed");
  std::string script = scriptPath();
  std::vector<const char*> argv = {python, script.c_str(), "--data", dataFile.c_str(), "--port",
                                   "0",    "--quiet",      nullptr};
  GError* error = nullptr;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  // A test that dies without running its destructors takes the service with it.
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
  _process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  g_free(python);
  if (!_process) throw std::runtime_error("dev service: " + takeError(error));

  std::string line = firstLine(_process);
  if (line.rfind(kListening, 0) != 0) {
    stop(_process);
    throw std::runtime_error("dev service did not start: \"" + line + "\"");
  }
  _port = std::stoi(line.substr(kListening.size()));
  _baseUrl = "http://127.0.0.1:" + std::to_string(_port);
}

DevService::~DevService() {
  stop(_process);
}

std::string DevService::demoDataPath() {
  return std::string(ZOLVO_SOURCE_DIR) + "/tools/dev-service/demo.json";
}

DevService::Json DevService::control(const std::string& method, const std::string& path,
                                     const std::optional<Json>& body) const {
  std::unique_ptr<SoupSession, decltype(&g_object_unref)> session(soup_session_new(),
                                                                  &g_object_unref);
  std::unique_ptr<GProxyResolver, decltype(&g_object_unref)> direct(
      g_simple_proxy_resolver_new("direct://", nullptr), &g_object_unref);
  soup_session_set_proxy_resolver(session.get(), direct.get());
  std::unique_ptr<SoupMessage, decltype(&g_object_unref)> message(
      soup_message_new(method.c_str(), (_baseUrl + path).c_str()), &g_object_unref);
  if (body) {
    std::string text = body->dump();
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_message_set_request_body_from_bytes(message.get(), "application/json", bytes);
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  GBytes* answer = soup_session_send_and_read(session.get(), message.get(), nullptr, &error);
  if (!answer) throw std::runtime_error("dev service " + path + ": " + takeError(error));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(answer);
  guint status = soup_message_get_status(message.get());
  if (status < 200 || status >= 300) {
    throw std::runtime_error("dev service " + method + " " + path + ": " + std::to_string(status) +
                             " " + text);
  }
  return Json::parse(text);
}

void DevService::setFault(const Json& fault) const {
  control("POST", "/_test/fault", fault);
}

void DevService::clearFaults() const {
  control("DELETE", "/_test/fault");
}

void DevService::setData(const Json& data) const {
  control("POST", "/_test/data", data);
}

DevService::Json DevService::reports() const {
  return control("GET", "/_test/reports");
}

void DevService::clearReports() const {
  control("DELETE", "/_test/reports");
}

DevService::Json DevService::requests() const {
  return control("GET", "/_test/requests");
}

void DevService::clearRequests() const {
  control("DELETE", "/_test/requests");
}

void DevService::reset() const {
  clearFaults();
  clearReports();
  clearRequests();
  // Parts missing from the start data go back to empty, so nothing a test set survives.
  Json data = {{"accounts", Json::array()},
               {"update", nullptr},
               {"ru_cidrs", ""},
               {"faults", Json::array()}};
  data.update(_data);
  setData(data);
}

}  // namespace zolvo::test
