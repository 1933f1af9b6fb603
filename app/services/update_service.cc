#include "services/update_service.h"

#include <cmath>

#include <glib.h>

#include "async/http.h"

namespace zolvo {

namespace {

constexpr std::chrono::seconds kCheckLimit(15);

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string requireText(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) {
    throw FormatError(std::string("latest.") + key + ": ожидается текст");
  }
  return value->get<std::string>();
}

std::string jsonText(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Each entry with non-empty notes gives "version: notes"; entries are separated by a blank line.
std::string releaseNotes(const Json* notes) {
  if (!notes) return {};
  if (!notes->is_array()) throw FormatError("notes: ожидается массив");
  std::string text;
  for (const auto& entry : *notes) {
    if (!entry.is_object()) throw FormatError("notes: ожидается объект");
    const Json* body = member(entry, "notes");
    if (!body || !body->is_string() || body->get<std::string>().empty()) continue;
    const Json* version = member(entry, "version");
    if (!text.empty()) text += "\n\n";
    text += (version ? jsonText(*version) : std::string("null")) + ": " + body->get<std::string>();
  }
  return text;
}

std::string escaped(const std::string& text) {
  char* value = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result(value);
  g_free(value);
  return result;
}

}  // namespace

UpdateInfo UpdateInfo::fromJson(const Json& object) {
  const Json* latest = member(object, "latest");
  if (!latest || !latest->is_object()) throw FormatError("latest: ожидается объект");
  UpdateInfo info;
  info.version = requireText(*latest, "version");
  info.url = requireText(*latest, "url");
  if (const Json* sha = member(*latest, "sha256"); sha && sha->is_string()) {
    info.sha256 = sha->get<std::string>();
  }
  if (const Json* size = member(*latest, "size"); size && size->is_number()) {
    info.size = size->is_number_float() ? static_cast<std::int64_t>(std::trunc(size->get<double>()))
                                        : size->get<std::int64_t>();
  }
  const Json* force = member(object, "force");
  info.force = force && force->is_boolean() && force->get<bool>();
  info.notes = releaseNotes(member(object, "notes"));
  return info;
}

async::Task<std::optional<UpdateInfo>> UpdateService::check(std::string baseUrl) {
  while (baseUrl.ends_with('/')) baseUrl.pop_back();
  async::HttpRequest request;
  request.url =
      baseUrl + "/api/client/update?platform=linux&version=" + escaped(co_await currentVersion());
  auto reply = co_await async::httpFetch(std::move(request), kCheckLimit);
  if (reply.status != 200) co_return std::nullopt;
  auto object = Json::parse(reply.body);
  if (!object.is_object()) throw FormatError("ответ проверки обновлений: ожидается объект");
  auto available = object.find("available");
  if (available == object.end() || *available != true) co_return std::nullopt;
  co_return UpdateInfo::fromJson(object);
}

async::Task<std::string> UpdateService::currentVersion() {
  co_return ZOLVO_VERSION;
}

}  // namespace zolvo
