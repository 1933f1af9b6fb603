#include "models/profile.h"

#include <glib.h>

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "models/profile_tree.h"

namespace zolvo {

std::string compactJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Error texts name the place in the document, e.g. "servers[2].endpoints[0].protocol", so that a
// rejected profile can be traced to the offending value.
std::string _child(std::string_view path, std::string_view key) {
  std::string result(path);
  if (!result.empty()) result += '.';
  result += key;
  return result;
}

std::string _item(std::string_view path, std::size_t index) {
  return std::string(path) + '[' + std::to_string(index) + ']';
}

[[noreturn]] void _fail(std::string_view path, std::string_view reason) {
  if (path.empty()) throw FormatError(std::string(reason));
  throw FormatError(std::string(path) + ": " + std::string(reason));
}

std::string_view _typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "логическое значение";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "целое число";
    case Json::value_t::number_float:
      return "число с дробной частью";
    case Json::value_t::string:
      return "текст";
    case Json::value_t::array:
      return "массив";
    case Json::value_t::object:
      return "объект";
    default:
      return "неизвестное значение";
  }
}

[[noreturn]] void _wrongType(const Json& value, std::string_view path, std::string_view expected) {
  _fail(path, std::string("ожидается ") + std::string(expected) + ", получено " +
                  std::string(_typeName(value)));
}

// The value under `key`, or nullptr when the key is absent or holds null.
const Json* _find(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& _require(const Json& object, std::string_view path, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) _fail(_child(path, key), "отсутствует");
  return *it;
}

const Json& _object(const Json& value, std::string_view path) {
  if (!value.is_object()) _wrongType(value, path, "объект");
  return value;
}

const Json& _array(const Json& value, std::string_view path) {
  if (!value.is_array()) _wrongType(value, path, "массив");
  return value;
}

std::string _text(const Json& value, std::string_view path) {
  if (!value.is_string()) _wrongType(value, path, "текст");
  return value.get_ref<const std::string&>();
}

bool _truth(const Json& value, std::string_view path) {
  if (!value.is_boolean()) _wrongType(value, path, "логическое значение");
  return value.get<bool>();
}

std::int64_t _integer(const Json& value, std::string_view path) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      _fail(path, "целое число вне допустимого диапазона");
    }
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_number_integer()) _wrongType(value, path, "целое число");
  return value.get<std::int64_t>();
}

// Required keys of an object, each read with its typed reader.
std::string _requireText(const Json& object, std::string_view path, const std::string& key) {
  return _text(_require(object, path, key), _child(path, key));
}

std::int64_t _requireInteger(const Json& object, std::string_view path, const std::string& key) {
  return _integer(_require(object, path, key), _child(path, key));
}

bool _requireTruth(const Json& object, std::string_view path, const std::string& key) {
  return _truth(_require(object, path, key), _child(path, key));
}

std::optional<std::string> _optionalText(const Json& object, std::string_view path,
                                         const std::string& key) {
  const Json* value = _find(object, key);
  if (value == nullptr) return std::nullopt;
  return _text(*value, _child(path, key));
}

// Each element of the required array under `key`, read by `read`.
template <typename T, typename Read>
std::vector<T> _requireList(const Json& object, std::string_view path, const std::string& key,
                            Read read) {
  std::string arrayPath = _child(path, key);
  const Json& array = _array(_require(object, path, key), arrayPath);
  std::vector<T> result;
  result.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    result.push_back(read(array[i], _item(arrayPath, i)));
  }
  return result;
}

// A leaf parser's FormatError names no place; give it the place of the value it read.
template <typename Parse>
auto _at(std::string_view path, Parse parse) {
  try {
    return parse();
  } catch (const FormatError& error) {
    _fail(path, error.what());
  }
}

template <typename Enum>
struct _Names {
  Enum member;
  std::string_view wireName;
  std::string_view label;
};

constexpr std::array<_Names<VpnProtocol>, 5> _protocols{{
    {VpnProtocol::vlessReality, "vless_reality", "VLESS Reality"},
    {VpnProtocol::vlessXhttp, "vless_xhttp", "VLESS XHTTP"},
    {VpnProtocol::vlessWs, "vless_ws", "VLESS WS"},
    {VpnProtocol::wireguard, "wireguard", "WireGuard"},
    {VpnProtocol::openvpn, "openvpn", "OpenVPN"},
}};

constexpr std::array<_Names<RoutingMode>, 3> _modes{{
    {RoutingMode::ruDirect, "ru_direct", "РФ напрямую, остальное через VPN"},
    {RoutingMode::all, "all", "Весь трафик через VPN"},
    {RoutingMode::list, "list", "Только выбранные сайты через VPN"},
}};

template <typename Enum, std::size_t N>
const _Names<Enum>& _names(const std::array<_Names<Enum>, N>& table, Enum member) {
  for (const auto& names : table) {
    if (names.member == member) return names;
  }
  return table.front();  // unreachable for a valid enumerator
}

template <typename Enum, std::size_t N>
const _Names<Enum>* _byWireName(const std::array<_Names<Enum>, N>& table, std::string_view text) {
  for (const auto& names : table) {
    if (names.wireName == text) return &names;
  }
  return nullptr;
}

// The reading of one list field: absent or null gives an empty list; texts stay as they are,
// numbers and truth values become their JSON text ("1", "1.5", "true").
std::vector<std::string> _list(const Json& object, std::string_view path, const std::string& key) {
  std::vector<std::string> result;
  const Json* value = _find(object, key);
  if (value == nullptr) return result;
  std::string listPath = _child(path, key);
  _array(*value, listPath);
  result.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& element = (*value)[i];
    if (element.is_string()) {
      result.push_back(element.get_ref<const std::string&>());
    } else if (element.is_number() || element.is_boolean()) {
      result.push_back(element.dump());
    } else {
      _wrongType(element, _item(listPath, i), "текст, число или логическое значение");
    }
  }
  return result;
}

Json _stringArray(const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

RoutingSettings _readRouting(const Json& value, std::string_view path) {
  const Json& j = _object(value, path);
  RoutingSettings settings;
  settings.mode = parseRoutingMode(_optionalText(j, path, "mode"));
  settings.directDomains = _list(j, path, "direct_domains");
  settings.directIps = _list(j, path, "direct_ips");
  settings.proxyDomains = _list(j, path, "proxy_domains");
  settings.blockDomains = _list(j, path, "block_domains");
  if (const Json* blockAds = _find(j, "block_ads")) {
    settings.blockAds = _truth(*blockAds, _child(path, "block_ads"));
  }
  settings.bypassApps = _list(j, path, "bypass_apps");
  return settings;
}

// The endpoints that Profile::fromText read ahead, or none for a tree parsed whole.
using _Captured = std::vector<EndpointConfig>*;

EndpointConfig _readEndpoint(const Json& value, std::string_view path, _Captured captured) {
  if (captured != nullptr && value.is_binary()) {
    return std::move(captured->at(value.get_binary().subtype()));
  }
  return EndpointConfig(value, path);
}

// `read` as _requireList takes a reader: with the captured endpoints bound.
template <class Read>
auto _withCaptured(Read read, _Captured captured) {
  return [read, captured](const Json& value, std::string_view path) {
    return read(value, path, captured);
  };
}

ServerInfo _readServer(const Json& value, std::string_view path, _Captured captured) {
  const Json& j = _object(value, path);
  ServerInfo server;
  server.id = _requireInteger(j, path, "id");
  server.name = _requireText(j, path, "name");
  server.countryCode = _optionalText(j, path, "country_code").value_or("");
  server.endpoints =
      _requireList<EndpointConfig>(j, path, "endpoints", _withCaptured(_readEndpoint, captured));
  return server;
}

ChainInfo _readChain(const Json& value, std::string_view path, _Captured captured) {
  const Json& j = _object(value, path);
  ChainInfo chain;
  chain.id = _requireInteger(j, path, "id");
  chain.name = _requireText(j, path, "name");
  chain.hops =
      _requireList<EndpointConfig>(j, path, "hops", _withCaptured(_readEndpoint, captured));
  return chain;
}

// ---- ISO 8601 ----

struct _IsoCursor {
  std::string_view text;
  std::size_t pos = 0;

  bool atEnd() const { return pos == text.size(); }
  bool peekDigit() const { return !atEnd() && text[pos] >= '0' && text[pos] <= '9'; }

  bool accept(std::string_view choices) {
    if (atEnd() || choices.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  }

  void expect(char c) {
    if (!accept(std::string_view(&c, 1))) _invalid();
  }

  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!peekDigit()) _invalid();
      value = value * 10 + (text[pos++] - '0');
    }
    return value;
  }

  [[noreturn]] static void _invalid() { throw FormatError("ожидается дата ISO 8601"); }
};

void _checkRange(int value, int low, int high) {
  if (value < low || value > high) _IsoCursor::_invalid();
}

// Seconds of a local wall-clock time since the epoch, in the machine's zone.
std::int64_t _localSeconds(const std::chrono::year_month_day& date, int hour, int minute,
                           int second) {
  std::unique_ptr<GTimeZone, decltype(&g_time_zone_unref)> zone(g_time_zone_new_local(),
                                                                g_time_zone_unref);
  std::unique_ptr<GDateTime, decltype(&g_date_time_unref)> local(
      g_date_time_new(zone.get(), static_cast<int>(date.year()),
                      static_cast<int>(static_cast<unsigned>(date.month())),
                      static_cast<int>(static_cast<unsigned>(date.day())), hour, minute, second),
      g_date_time_unref);
  if (!local) throw FormatError("дата вне допустимого диапазона");
  return g_date_time_to_unix(local.get());
}

}  // namespace

std::string_view wireName(VpnProtocol protocol) {
  return _names(_protocols, protocol).wireName;
}
std::string_view label(VpnProtocol protocol) {
  return _names(_protocols, protocol).label;
}

VpnProtocol parseVpnProtocol(std::string_view text) {
  if (const auto* names = _byWireName(_protocols, text)) return names->member;
  throw FormatError("неизвестный протокол \"" + std::string(text) + "\"");
}

std::string_view wireName(RoutingMode mode) {
  return _names(_modes, mode).wireName;
}
std::string_view label(RoutingMode mode) {
  return _names(_modes, mode).label;
}

RoutingMode parseRoutingMode(std::optional<std::string_view> text) {
  if (!text) return RoutingMode::ruDirect;
  const auto* names = _byWireName(_modes, *text);
  return names ? names->member : RoutingMode::ruDirect;
}

// Accepted: "YYYY-MM-DD", optionally followed by 'T' (or a space) and "hh:mm", ":ss", a
// fraction of a second, and a zone "Z", "±hh", "±hh:mm" or "±hhmm". A date alone is local
// midnight.
Instant parseIso8601(std::string_view text) {
  using namespace std::chrono;
  _IsoCursor c{text};
  int year = c.digits(4);
  _checkRange(year, 1, 9999);
  c.expect('-');
  int month = c.digits(2);
  c.expect('-');
  int day = c.digits(2);
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) _IsoCursor::_invalid();

  int hour = 0, minute = 0, second = 0;
  nanoseconds fraction{0};
  std::optional<minutes> offset;
  if (!c.atEnd()) {
    if (!c.accept("Tt ")) _IsoCursor::_invalid();
    hour = c.digits(2);
    c.expect(':');
    minute = c.digits(2);
    if (c.accept(":")) {
      second = c.digits(2);
      if (c.accept(".,")) {
        if (!c.peekDigit()) _IsoCursor::_invalid();
        // Nanoseconds are the clock's resolution; further digits are dropped.
        std::int64_t scale = 100'000'000;
        while (c.peekDigit()) {
          fraction += nanoseconds((c.text[c.pos++] - '0') * scale);
          scale /= 10;
        }
      }
    }
    _checkRange(hour, 0, 23);
    _checkRange(minute, 0, 59);
    _checkRange(second, 0, 59);
    if (c.accept("Zz")) {
      offset = minutes(0);
    } else if (!c.atEnd()) {
      char sign = c.text[c.pos];
      if (!c.accept("+-")) _IsoCursor::_invalid();
      int offsetHours = c.digits(2);
      int offsetMinutes = 0;
      if (!c.atEnd()) {
        c.accept(":");
        offsetMinutes = c.digits(2);
      }
      _checkRange(offsetHours, 0, 23);
      _checkRange(offsetMinutes, 0, 59);
      offset = minutes((sign == '-' ? -1 : 1) * (offsetHours * 60 + offsetMinutes));
    }
    if (!c.atEnd()) _IsoCursor::_invalid();
  }

  auto sinceMidnight = hours(hour) + minutes(minute) + seconds(second);
  seconds sinceEpoch = offset ? sys_days(date).time_since_epoch() + sinceMidnight - *offset
                              : seconds(_localSeconds(date, hour, minute, second));
  // The clock counts nanoseconds and ends in 2262 (and begins in 1677). A date beyond, such as a
  // "9999-12-31" that means no end, is held as the clock's last (or first) instant.
  constexpr seconds limit = duration_cast<seconds>(Instant::duration::max()) - seconds(1);
  if (sinceEpoch > limit) return Instant::max();
  if (sinceEpoch < -limit) return Instant::min();
  return Instant(duration_cast<Instant::duration>(sinceEpoch + fraction));
}

EndpointConfig::EndpointConfig(const Json& object) : EndpointConfig(object, "") {}

EndpointConfig::EndpointConfig(const Json& object, std::string_view path) {
  _readFields(_object(object, path), path);
  text = compactJson(object);
}

EndpointConfig::EndpointConfig(const Json& fields, std::string text, std::string_view path)
    : text(std::move(text)) {
  _readFields(fields, path);
}

void EndpointConfig::_readFields(const Json& fields, std::string_view path) {
  id = _requireInteger(fields, path, "id");
  std::string protocolPath = _child(path, "protocol");
  std::string protocolText = _requireText(fields, path, "protocol");
  protocol = _at(protocolPath, [&] { return parseVpnProtocol(protocolText); });
  name = _requireText(fields, path, "name");
  address = _requireText(fields, path, "address");
  port = _requireInteger(fields, path, "port");
}

Json EndpointConfig::object() const {
  return Json::parse(text);
}

Json EndpointConfig::value(std::string_view key) const {
  Json whole = object();
  auto found = whole.find(std::string(key));
  if (found == whole.end()) return nullptr;
  return std::move(*found);
}

std::vector<std::string> EndpointConfig::credentials() const {
  static constexpr const char* kCredentialKeys[] = {"uuid", "private_key", "preshared_key",
                                                    "short_id", "password"};
  const Json whole = object();
  std::vector<std::string> values;
  for (const char* key : kCredentialKeys) {
    auto value = whole.find(key);
    if (value != whole.end() && value->is_string() &&
        !value->get_ref<const std::string&>().empty()) {
      values.push_back(value->get<std::string>());
    }
  }
  return values;
}

std::string EndpointConfig::str(std::string_view key, std::string_view fallback) const {
  const Json stored = value(key);
  if (stored.is_null()) return std::string(fallback);
  return _at("конечная точка " + std::to_string(id),
             [&] { return _text(stored, std::string("параметр ") + std::string(key)); });
}

RoutingSettings RoutingSettings::fromJson(const Json& object) {
  return _readRouting(object, "");
}

Json RoutingSettings::toJson() const {
  return Json{
      {"mode", wireName(mode)},
      {"direct_domains", _stringArray(directDomains)},
      {"direct_ips", _stringArray(directIps)},
      {"proxy_domains", _stringArray(proxyDomains)},
      {"block_domains", _stringArray(blockDomains)},
      {"block_ads", blockAds},
      {"bypass_apps", _stringArray(bypassApps)},
  };
}

ServerInfo ServerInfo::fromJson(const Json& object) {
  return _readServer(object, "", nullptr);
}

ChainInfo ChainInfo::fromJson(const Json& object) {
  return _readChain(object, "", nullptr);
}

Profile Profile::fromJson(const Json& object) {
  return profile_tree::read(object, nullptr);
}

Profile profile_tree::read(const Json& object, std::vector<EndpointConfig>* captured) {
  const Json& j = _object(object, "");
  Profile profile;
  const Json& user = _object(_require(j, "", "user"), "user");
  _requireText(user, "user", "username");
  profile.active = _requireTruth(user, "user", "active");
  if (auto expiresAt = _optionalText(user, "user", "expires_at")) {
    profile.expiresAt = _at("user.expires_at", [&] { return parseIso8601(*expiresAt); });
  }
  profile.trafficUsedBytes = _requireInteger(user, "user", "traffic_used_bytes");
  profile.trafficLimitBytes = _requireInteger(user, "user", "traffic_limit_bytes");

  if (const Json* plan = _find(j, "plan")) {
    _object(*plan, "plan");
    profile.planName = _optionalText(*plan, "plan", "name");
    if (const Json* allow = _find(*plan, "allow_custom_routing")) {
      profile.allowCustomRouting = _truth(*allow, "plan.allow_custom_routing");
    }
  }

  profile.servers =
      _requireList<ServerInfo>(j, "", "servers", _withCaptured(_readServer, captured));
  profile.chains = _requireList<ChainInfo>(j, "", "chains", _withCaptured(_readChain, captured));
  profile.routing = _readRouting(_require(j, "", "routing"), "routing");
  return profile;
}

}  // namespace zolvo
