// Reports to the service with the diagnosis and the logs, and the queue of undelivered ones.
#include <glib.h>

#include "services/app_state.h"
#include "services/report.h"

namespace zolvo {

namespace {

constexpr std::size_t kMaxPending = 10;
// Shorter values are too common to be told apart from ordinary text.
constexpr std::size_t kMinSecretLength = 6;

void keepNewest(std::vector<std::string>& queue) {
  if (queue.size() > kMaxPending) queue.erase(queue.begin(), queue.end() - kMaxPending);
}

}  // namespace

std::vector<std::string> AppState::_secrets() const {
  std::vector<std::string> secrets;
  auto add = [&](std::string value) {
    if (value.size() >= kMinSecretLength) secrets.push_back(std::move(value));
  };
  if (auto token = _token()) add(*token);
  auto fromEndpoint = [&](const EndpointConfig& endpoint) {
    for (std::string& value : endpoint.credentials()) add(std::move(value));
  };
  if (profile) {
    for (const auto& server : profile->servers) {
      for (const auto& endpoint : server.endpoints) fromEndpoint(endpoint);
    }
    for (const auto& chain : profile->chains) {
      for (const auto& endpoint : chain.hops) fromEndpoint(endpoint);
    }
  }
  return secrets;
}

async::Task<bool> AppState::reportUpdateError(std::string text) {
  co_return co_await _report("error", "Обновление не установилось: " + text);
}

void AppState::startUpdateErrorReport(std::string text) {
  auto send = [](AppState* self, std::string failure) -> async::Task<void> {
    co_await self->reportUpdateError(std::move(failure));
  };
  _startBackground(send(this, std::move(text)), "update failure report");
}

async::Task<bool> AppState::_report(std::string level, std::string message,
                                    std::optional<std::string> prefix, bool withLogs) {
  if (!_token()) co_return false;
  std::string logs;
  if (withLogs) logs = co_await engine.collectLogs();
  auto secrets = _secrets();
  auto details = report::redact(report::details(prefix, logs), secrets);
  auto version = co_await UpdateService::currentVersion();
  auto built = report::build(level, report::redact(message, secrets), details, version,
                             std::chrono::system_clock::now());
  const bool delivered = co_await _send(built);
  if (delivered) {
    _startBackground(_flushPendingLogs(), "sending queued reports");
    co_return true;
  }
  _queueLog(built);
  co_return false;
}

async::Task<bool> AppState::_reportDiagnosis(std::string message, bool error) {
  std::optional<Diagnosis> diagnosis;
  try {
    diagnosis = co_await engine.diagnose();
  } catch (const std::exception& e) {
    g_message("diagnosis failed: %s", e.what());
  }
  auto level = error || (diagnosis && !diagnosis->ok) ? "error" : "info";
  std::optional<std::string> prefix;
  if (diagnosis) {
    message += " · " + diagnosis->summary;
    prefix = diagnosis->details;
  }
  // Arguments built in locals: GCC 12 mishandles temporaries of a conditional inside co_await.
  co_return co_await _report(level, std::move(message), std::move(prefix), true);
}

async::Task<bool> AppState::_send(Json built) {
  try {
    auto api = _api();
    co_await api.sendLog(std::move(built));
    co_return true;
  } catch (const std::exception& e) {
    g_message("report not delivered: %s", e.what());
    co_return false;
  }
}

void AppState::_queueLog(const Json& built) {
  auto queue = prefs.getStringList("pending_logs").value_or(std::vector<std::string>{});
  queue.push_back(compactJson(built));
  keepNewest(queue);
  // A flush in progress rewrites the queue when it ends; it must keep this one too.
  if (flushingLogs) _queuedDuringFlush.push_back(queue.back());
  prefs.setStringList("pending_logs", std::move(queue));
}

async::Task<void> AppState::_flushPendingLogs() {
  if (flushingLogs) co_return;
  flushingLogs = true;
  _queuedDuringFlush.clear();
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{flushingLogs};
  auto queue = prefs.getStringList("pending_logs").value_or(std::vector<std::string>{});
  std::vector<std::string> keep;
  for (auto& entry : queue) {
    bool delivered = false;
    try {
      delivered = co_await _send(Json::parse(entry));
    } catch (const std::exception& e) {
      g_message("queued report unreadable: %s", e.what());
    }
    if (!delivered) keep.push_back(std::move(entry));
  }
  keep.insert(keep.end(), _queuedDuringFlush.begin(), _queuedDuringFlush.end());
  _queuedDuringFlush.clear();
  keepNewest(keep);
  prefs.setStringList("pending_logs", std::move(keep));
  co_await prefs.persisted();
}

}  // namespace zolvo
