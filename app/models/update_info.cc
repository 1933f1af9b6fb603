#include "models/update_info.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/json_text.h"

namespace zolvo {

namespace {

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

// The offered size in bytes, the fraction dropped; 0 (unknown) for a negative size or one that no
// 64-bit integer holds.
std::int64_t offeredSize(const Json& size) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (size.is_number_unsigned()) {
    const auto bytes = size.get<std::uint64_t>();
    return bytes <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int64_t>(bytes) : 0;
  }
  if (size.is_number_integer()) return std::max<std::int64_t>(size.get<std::int64_t>(), 0);
  const double bytes = std::trunc(size.get<double>());
  // 2^63 is the first double beyond the range.
  if (!(bytes >= 0 && bytes < 9223372036854775808.0)) return 0;
  return static_cast<std::int64_t>(bytes);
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
    info.size = offeredSize(*size);
  }
  const Json* force = member(object, "force");
  info.force = force && force->is_boolean() && force->get<bool>();
  info.notes = releaseNotes(member(object, "notes"));
  return info;
}

std::optional<UpdateInfo> readUpdateOffer(std::string_view body) {
  auto object = parseJsonText(body, "ответ проверки обновлений");
  if (!object.is_object()) throw FormatError("ответ проверки обновлений: ожидается объект");
  auto available = object.find("available");
  if (available == object.end() || *available != true) return std::nullopt;
  return UpdateInfo::fromJson(object);
}

}  // namespace zolvo
