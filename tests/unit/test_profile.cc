/*
 * Tests how a profile document becomes typed data and how a bad one is refused. A base JSON text
 * is changed in one place by edited() and then read in two ways, from a parsed tree and from text;
 * both must give the expected values and errors, which formatErrorOf() turns into strings. Other
 * tests cover the parts underneath: text parameters of an endpoint, wire names, routing settings
 * in both directions, ISO 8601 instants, the JSON text parser and the shortening of long names.
 * Times without a zone depend on the process-wide TZ variable, which is set during static
 * initialization.
 */
#include "models/profile.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <tuple>

#include "models/display_text.h"
#include "models/json_text.h"

namespace zolvo {
namespace {

// Local time in these tests is a fixed zone three hours east of UTC without daylight saving, set
// before anything reads the zone.
const bool _fixedLocalZone = [] {
  // The sign in a POSIX zone text is reversed: "TST-3" means that local time is three hours ahead
  // of UTC. A plain TZ text like this needs no zone database, so the result is the same on every
  // machine.
  setenv("TZ", "TST-3", 1);
  tzset();
  return true;
}();

// Builds the expected instants from calendar fields, without going through the zone or the parser
// under test. The sum is made in nanoseconds and then cast to the clock's own unit, so utc(2025,
// 1, 31, 9, 0, 0, 500'000'000) is half a second after nine.
Instant utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, long ns = 0) {
  using namespace std::chrono;
  auto time = sys_days(year(y) / m / d) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
  return Instant(duration_cast<Instant::duration>(time.time_since_epoch()));
}

// Turns an instant into a plain integer, which a failed comparison can print in a readable way.
std::int64_t nanos(Instant instant) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
}

// The valid base for the edits below. Pointers such as /servers/0/endpoints/1 and /chains/0/hops/1
// in the case tables refer to positions in this text, so changing the order or number of entries
// here changes what those cases test. The keys email, news and extra stand for content that the
// typed fields do not cover.
const char* const kProfile = R"json({
  "user": {"username": "ivan", "active": true, "expires_at": "2025-03-01T12:30:00Z",
           "traffic_used_bytes": 1073741824, "traffic_limit_bytes": 107374182400,
           "email": "ignored@example.net"},
  "plan": {"name": "Премиум", "allow_custom_routing": false},
  "servers": [
    {"id": 1, "name": "Амстердам", "country_code": "nl", "endpoints": [
      {"id": 11, "protocol": "vless_reality", "name": "Reality", "address": "nl.example.net",
       "port": 443, "uuid": "5f1c0e36", "sni": "www.example.com", "public_key": "pk",
       "short_id": "ab", "extra": {"nested": [1, 2]}},
      {"id": 12, "protocol": "wireguard", "name": "WG", "address": "203.0.113.5", "port": 51820,
       "private_key": "k"}
    ]},
    {"id": 2, "name": "Франкфурт", "country_code": "de", "endpoints": [
      {"id": 21, "protocol": "openvpn", "name": "OVPN", "address": "de.example.net", "port": 1194,
       "ovpn": "client\ndev tun\n"}
    ]}
  ],
  "chains": [
    {"id": 7, "name": "NL → DE", "hops": [
      {"id": 71, "protocol": "vless_ws", "name": "WS", "address": "nl.example.net", "port": 8443,
       "path": "/ws"},
      {"id": 72, "protocol": "vless_xhttp", "name": "XHTTP", "address": "de.example.net",
       "port": 443}
    ]}
  ],
  "routing": {"mode": "list", "direct_domains": ["domain:ru"], "direct_ips": ["10.0.0.0/8"],
              "proxy_domains": ["domain:example.org"], "block_domains": ["geosite:ads"],
              "block_ads": true, "bypass_apps": ["steam"]},
  "news": [{"title": "ignored"}]
})json";

// The base profile with one value replaced (or added), or removed when `value` is null.
Json edited(const char* pointer, const char* value) {
  // Parses the base afresh on each call, so one case cannot influence the next. A null pointer and
  // the text "null" are different edits: the first removes the key, the second stores a JSON null
  // under it.
  Json j = Json::parse(kProfile);
  Json::json_pointer at(pointer);
  if (value == nullptr) {
    // Erasing by name works only when the parent is an object, so a removal case must point to a
    // member and not to an array element.
    j[at.parent_pointer()].erase(at.back());
  } else {
    // Indexing with a JSON pointer creates a member that does not exist yet, so a case can also
    // add a key to an object.
    j[at] = Json::parse(value);
  }
  return j;
}

// Runs the callable and gives back the text of its FormatError. When nothing is thrown, the test
// is marked as failed and an empty text returned, so the caller's comparison still runs. An
// exception of another type is not caught here and fails the test by itself.
template <typename Parse>
std::string formatErrorOf(Parse parse) {
  try {
    parse();
  } catch (const FormatError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no FormatError";
  return {};
}

// The two ways to a profile: a parsed document, and its text read straight (indented here, so
// that each endpoint's text is minified from white space).
struct Reader {
  const char* name;
  // Both readers take a parsed tree, so the same edited document can go to either; the second one
  // turns it back into text first.
  std::function<Profile(const Json&)> read;
};
const Reader kReaders[] = {
    {"fromJson", [](const Json& j) { return Profile::fromJson(j); }},
    {"fromText", [](const Json& j) { return Profile::fromText(j.dump(2), "профиль"); }},
};

TEST(Profile, ReadsEveryField) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    Json j = Json::parse(kProfile);
    Profile p = reader.read(j);

    EXPECT_TRUE(p.active);
    ASSERT_TRUE(p.expiresAt);
    EXPECT_EQ(nanos(*p.expiresAt), nanos(utc(2025, 3, 1, 12, 30)));
    EXPECT_EQ(p.trafficUsedBytes, 1073741824);
    EXPECT_EQ(p.trafficLimitBytes, 107374182400);
    EXPECT_EQ(p.planName, "Премиум");
    EXPECT_FALSE(p.allowCustomRouting);

    ASSERT_EQ(p.servers.size(), 2u);
    const ServerInfo& nl = p.servers[0];
    EXPECT_EQ(nl.id, 1);
    EXPECT_EQ(nl.name, "Амстердам");
    EXPECT_EQ(nl.countryCode, "nl");
    ASSERT_EQ(nl.endpoints.size(), 2u);
    const EndpointConfig& reality = nl.endpoints[0];
    EXPECT_EQ(reality.id, 11);
    EXPECT_EQ(reality.protocol, VpnProtocol::vlessReality);
    EXPECT_EQ(reality.name, "Reality");
    EXPECT_EQ(reality.address, "nl.example.net");
    EXPECT_EQ(reality.port, 443);
    // The whole object, extra keys and key order included.
    EXPECT_EQ(reality.text, j["servers"][0]["endpoints"][0].dump());
    // The endpoint keeps its object as text, and object() has to give back an equal tree,
    // including keys without a typed field such as sni and the nested extra.
    EXPECT_EQ(reality.object(), j["servers"][0]["endpoints"][0]);
    EXPECT_EQ(reality.str("sni"), "www.example.com");
    EXPECT_EQ(nl.endpoints[1].protocol, VpnProtocol::wireguard);
    EXPECT_EQ(p.servers[1].endpoints[0].protocol, VpnProtocol::openvpn);
    EXPECT_EQ(p.servers[1].endpoints[0].str("ovpn"), "client\ndev tun\n");

    ASSERT_EQ(p.chains.size(), 1u);
    EXPECT_EQ(p.chains[0].id, 7);
    EXPECT_EQ(p.chains[0].name, "NL → DE");
    ASSERT_EQ(p.chains[0].hops.size(), 2u);
    EXPECT_EQ(p.chains[0].hops[0].protocol, VpnProtocol::vlessWs);
    EXPECT_EQ(p.chains[0].hops[0].port, 8443);
    EXPECT_EQ(p.chains[0].hops[1].protocol, VpnProtocol::vlessXhttp);

    // Built field by field and compared as a whole, so a list that lands in the wrong field shows
    // up. Every field differs from a default-constructed value, as the comparison with "{}" in
    // AcceptsVariants would otherwise hide a field that was never read.
    RoutingSettings routing;
    routing.mode = RoutingMode::list;
    routing.directDomains = {"domain:ru"};
    routing.directIps = {"10.0.0.0/8"};
    routing.proxyDomains = {"domain:example.org"};
    routing.blockDomains = {"geosite:ads"};
    routing.blockAds = true;
    routing.bypassApps = {"steam"};
    EXPECT_EQ(p.routing, routing);
  }
}

struct AcceptedCase {
  const char* pointer;
  const char* value;  // null: the key is removed
  // Receives the profile read from the edited document, once for each reader.
  std::function<void(const Profile&)> check;
};

TEST(Profile, AcceptsVariants) {
  // A missing plan, a null one, an empty one and one with null fields must all read the same: no
  // name, and custom routing allowed by default.
  auto noPlan = [](const Profile& p) {
    EXPECT_EQ(p.planName, std::nullopt);
    EXPECT_TRUE(p.allowCustomRouting);
  };
  auto noExpiry = [](const Profile& p) { EXPECT_EQ(p.expiresAt, std::nullopt); };
  // Makes a check for one instant. The inner lambda captures it by value because it runs after
  // this call has returned. ASSERT_TRUE leaves that lambda early, so an empty optional is never
  // dereferenced.
  auto expiresAt = [](Instant instant) {
    return [instant](const Profile& p) {
      ASSERT_TRUE(p.expiresAt);
      EXPECT_EQ(nanos(*p.expiresAt), nanos(instant));
    };
  };
  auto noCountry = [](const Profile& p) { EXPECT_EQ(p.servers[0].countryCode, ""); };
  // Dates without a zone are local: "2025-01-31" is midnight three hours east of UTC, thus 21:00
  // UTC on January 30, and 10:00 becomes 07:00. With an offset of +01:00, 10:00:00.5 is 09:00:00.5
  // UTC. The traffic limit may be 0 or negative and is passed on unchanged, and the largest 64-bit
  // signed number still fits. An unknown routing mode such as "ALL" falls back to ruDirect instead
  // of failing.
  const AcceptedCase cases[] = {
      {"/plan", nullptr, noPlan},
      {"/plan", "null", noPlan},
      {"/plan", "{}", noPlan},
      {"/plan", R"({"name": null, "allow_custom_routing": null})", noPlan},
      {"/plan/allow_custom_routing", nullptr,
       [](const Profile& p) {
         EXPECT_EQ(p.planName, "Премиум");
         EXPECT_TRUE(p.allowCustomRouting);
       }},
      {"/plan/allow_custom_routing", "true",
       [](const Profile& p) { EXPECT_TRUE(p.allowCustomRouting); }},
      {"/user/expires_at", "null", noExpiry},
      {"/user/expires_at", nullptr, noExpiry},
      {"/user/expires_at", R"("2025-01-31")", expiresAt(utc(2025, 1, 30, 21))},
      {"/user/expires_at", R"("2025-01-31 10:00:00")", expiresAt(utc(2025, 1, 31, 7))},
      {"/user/expires_at", R"("2025-01-31T10:00:00.5+01:00")",
       expiresAt(utc(2025, 1, 31, 9, 0, 0, 500'000'000))},
      {"/servers/0/country_code", nullptr, noCountry},
      {"/servers/0/country_code", "null", noCountry},
      {"/user/traffic_limit_bytes", "0",
       [](const Profile& p) { EXPECT_EQ(p.trafficLimitBytes, 0); }},
      {"/user/traffic_limit_bytes", "-1",
       [](const Profile& p) { EXPECT_EQ(p.trafficLimitBytes, -1); }},
      {"/user/traffic_used_bytes", "9223372036854775807",
       [](const Profile& p) { EXPECT_EQ(p.trafficUsedBytes, INT64_MAX); }},
      {"/user/active", "false", [](const Profile& p) { EXPECT_FALSE(p.active); }},
      {"/servers/0/endpoints", "[]",
       [](const Profile& p) { EXPECT_TRUE(p.servers[0].endpoints.empty()); }},
      {"/chains/0/hops", "[]", [](const Profile& p) { EXPECT_TRUE(p.chains[0].hops.empty()); }},
      {"/servers", "[]", [](const Profile& p) { EXPECT_TRUE(p.servers.empty()); }},
      {"/chains", "[]", [](const Profile& p) { EXPECT_TRUE(p.chains.empty()); }},
      {"/routing", "{}", [](const Profile& p) { EXPECT_EQ(p.routing, RoutingSettings{}); }},
      {"/routing/mode", R"("ALL")",
       [](const Profile& p) { EXPECT_EQ(p.routing.mode, RoutingMode::ruDirect); }},
      {"/servers/0/endpoints/0/sni", R"("")",
       [](const Profile& p) { EXPECT_EQ(p.servers[0].endpoints[0].str("sni", "x"), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + (c.value ? c.value : "(removed)"));
    for (const Reader& reader : kReaders) {
      SCOPED_TRACE(reader.name);
      c.check(reader.read(edited(c.pointer, c.value)));
    }
  }
}

// One edit that must make the whole document unreadable. The expected error may be just a part of
// the real text, as long as it names the place or the reason.
struct RejectedCase {
  const char* pointer;
  const char* value;  // null: the key is removed
  const char* error;  // expected in the error text
};

TEST(Profile, RejectsInvalidDocuments) {
  // Numbers are strict: 3.0, 443.0 and 1e3 are refused because they are not written as integers,
  // even though their values are whole, and 18446744073709551615 is refused because it exceeds the
  // signed 64-bit range. Protocol names are case-sensitive, and unlike an unknown routing mode an
  // unknown protocol is an error. In the place names, members are joined with dots and array
  // positions stand in brackets, counted from zero.
  const RejectedCase cases[] = {
      {"/user", nullptr, "user: отсутствует"},
      {"/user", "null", "user: ожидается объект, получено null"},
      {"/user/username", nullptr, "user.username: отсутствует"},
      {"/user/username", "42", "user.username: ожидается текст, получено целое число"},
      {"/user/active", nullptr, "user.active: отсутствует"},
      {"/user/active", R"("true")", "user.active: ожидается логическое значение, получено текст"},
      {"/user/expires_at", "20250131", "user.expires_at: ожидается текст"},
      {"/user/expires_at", R"("завтра")", "user.expires_at: ожидается дата ISO 8601"},
      {"/user/expires_at", R"("2025-02-30")", "user.expires_at: ожидается дата ISO 8601"},
      {"/user/traffic_used_bytes", nullptr, "user.traffic_used_bytes: отсутствует"},
      {"/user/traffic_used_bytes", "3.0",
       "user.traffic_used_bytes: ожидается целое число, получено число с дробной частью"},
      {"/user/traffic_limit_bytes", R"("100")",
       "user.traffic_limit_bytes: ожидается целое число, получено текст"},
      {"/user/traffic_limit_bytes", "18446744073709551615",
       "user.traffic_limit_bytes: целое число вне допустимого диапазона"},
      {"/user/traffic_limit_bytes", "1e3", "user.traffic_limit_bytes: ожидается целое число"},
      {"/plan", "[]", "plan: ожидается объект, получено массив"},
      {"/plan", R"("basic")", "plan: ожидается объект, получено текст"},
      {"/plan/name", "1", "plan.name: ожидается текст"},
      {"/plan/allow_custom_routing", "0", "plan.allow_custom_routing: ожидается логическое"},
      {"/servers", nullptr, "servers: отсутствует"},
      {"/servers", "{}", "servers: ожидается массив, получено объект"},
      {"/servers/1", R"("Франкфурт")", "servers[1]: ожидается объект, получено текст"},
      {"/servers/0/id", "1.5", "servers[0].id: ожидается целое число"},
      {"/servers/0/id", nullptr, "servers[0].id: отсутствует"},
      {"/servers/0/name", nullptr, "servers[0].name: отсутствует"},
      {"/servers/0/country_code", "31", "servers[0].country_code: ожидается текст"},
      {"/servers/0/endpoints", nullptr, "servers[0].endpoints: отсутствует"},
      {"/servers/0/endpoints", "null", "servers[0].endpoints: ожидается массив, получено null"},
      {"/servers/1/endpoints/0", "21", "servers[1].endpoints[0]: ожидается объект"},
      {"/servers/0/endpoints/1/protocol", R"("WIREGUARD")",
       R"(servers[0].endpoints[1].protocol: неизвестный протокол "WIREGUARD")"},
      {"/servers/0/endpoints/0/protocol", R"("VLESS_REALITY")", R"(неизвестный протокол)"},
      {"/servers/1/endpoints/0/protocol", R"("shadowsocks")",
       R"(servers[1].endpoints[0].protocol: неизвестный протокол "shadowsocks")"},
      {"/servers/0/endpoints/0/protocol", nullptr, "servers[0].endpoints[0].protocol: отсутствует"},
      {"/servers/0/endpoints/0/protocol", "1", "servers[0].endpoints[0].protocol: ожидается текст"},
      {"/servers/0/endpoints/0/id", nullptr, "servers[0].endpoints[0].id: отсутствует"},
      {"/servers/0/endpoints/0/name", "null", "servers[0].endpoints[0].name: ожидается текст"},
      {"/servers/0/endpoints/0/address", nullptr, "servers[0].endpoints[0].address: отсутствует"},
      {"/servers/0/endpoints/0/port", R"("443")", "servers[0].endpoints[0].port: ожидается целое"},
      {"/servers/0/endpoints/0/port", "443.0", "servers[0].endpoints[0].port: ожидается целое"},
      {"/chains", nullptr, "chains: отсутствует"},
      {"/chains/0/id", R"("7")", "chains[0].id: ожидается целое число"},
      {"/chains/0/name", "null", "chains[0].name: ожидается текст"},
      {"/chains/0/hops", nullptr, "chains[0].hops: отсутствует"},
      {"/chains/0/hops/1/port", "8443.5", "chains[0].hops[1].port: ожидается целое число"},
      {"/chains/0/hops/0/protocol", R"("vless")", "chains[0].hops[0].protocol: неизвестный"},
      {"/routing", nullptr, "routing: отсутствует"},
      {"/routing", "null", "routing: ожидается объект, получено null"},
      {"/routing", "[]", "routing: ожидается объект, получено массив"},
      {"/routing/mode", "1", "routing.mode: ожидается текст"},
      {"/routing/block_ads", R"("yes")", "routing.block_ads: ожидается логическое значение"},
      {"/routing/direct_ips", R"("10.0.0.0/8")",
       "routing.direct_ips: ожидается массив, получено текст"},
      {"/routing/proxy_domains", "{}", "routing.proxy_domains: ожидается массив, получено объект"},
      {"/routing/bypass_apps", R"(["steam", null])", "routing.bypass_apps[1]: ожидается текст"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + (c.value ? c.value : "(removed)"));
    // Edited once and shared, so both readers are judged on the same document.
    Json j = edited(c.pointer, c.value);
    for (const Reader& reader : kReaders) {
      std::string error = formatErrorOf([&] { reader.read(j); });
      // A search instead of an equality, since several rows hold only a part of the message.
      EXPECT_NE(error.find(c.error), std::string::npos) << reader.name << ": " << error;
    }
  }
}

TEST(Profile, RejectsDocumentsThatAreNotObjects) {
  for (const char* text : {"[]", "null", R"("profile")", "1"}) {
    SCOPED_TRACE(text);
    // rfind() looks for the last occurrence, so a result of 0 means that the message begins with
    // this phrase and does not repeat it. Here the root itself is wrong, so no place name comes
    // before it.
    EXPECT_EQ(
        formatErrorOf([&] { Profile::fromJson(Json::parse(text)); }).rfind("ожидается объект"), 0u);
    // The text reader puts the caller's description of the document into the message, so the whole
    // sentence can be compared.
    EXPECT_EQ(formatErrorOf([&] { Profile::fromText(text, "ответ сервера"); }),
              "ответ сервера — не объект JSON");
  }
}

// What only a reader of the text meets: the bytes of each endpoint object, repeated keys, and
// values of any type where the typed fields stand.
TEST(Profile, FromTextKeepsEachEndpointAsItsMinifiedObject) {
  // Wraps the given endpoint texts in the smallest profile that is still valid, so an error can
  // only come from the endpoints. The text is joined by hand and not dumped from a tree, because a
  // tree would lose the white space, the escapes and the repeated keys under test.
  const auto profileWith = [](std::string_view endpoints) {
    return std::string(R"({"user": {"username": "u", "active": true, "traffic_used_bytes": 0,
      "traffic_limit_bytes": 0}, "chains": [], "routing": {},
      "servers": [{"id": 1, "name": "s", "endpoints": [)") +
           std::string(endpoints) + "]}]}";
  };
  struct Case {
    const char* name;
    std::string endpoints;
    std::string error;  // empty: read, with each endpoint's text its object minified
  };
  // The brackets and the escaped quote inside the first name would mislead a reader that counts
  // braces without regard to strings. In the second row port is first "x" and then 51820; only the
  // later value counts, so the wrong type of the first must not fail. A name or port inside a
  // nested object is not the endpoint's own, so the row with extra.port still reports the port as
  // missing.
  const Case cases[] = {
      {"texts with brackets, quotes, escapes and spaces",
       R"({ "id" : 1 , "protocol" : "vless_ws", "name": "a } \" ] { ", "address": "a",
           "port": 1, "path": "/ws path\\ \u0041\n", "extra": {"a": [1, {"b": null}], "c": {}},
           "list": [ ]}, {"id": 2, "protocol": "openvpn", "name": "", "address": "b",
           "port": 2, "ovpn": "client\ndev tun\n"})",
       ""},
      {"a repeated field: the later value counts",
       R"({"id": 1, "port": "x", "protocol": "wireguard", "name": "w", "address": "a", "port": 51820})",
       ""},
      {"a field of another type",
       R"({"id": [1], "protocol": "wireguard", "name": "w", "address": "a", "port": 1})",
       "servers[0].endpoints[0].id: ожидается целое число, получено массив"},
      {"a nested field of the right name does not count",
       R"({"id": 1, "protocol": "wireguard", "name": {"name": "w"}, "address": "a", "port": 1})",
       "servers[0].endpoints[0].name: ожидается текст, получено объект"},
      {"a failing endpoint after good ones",
       R"({"id": 1, "protocol": "wireguard", "name": "w", "address": "a", "port": 1},
          {"id": 2, "protocol": "wireguard", "name": "w", "address": "a", "extra": {"port": 1}})",
       "servers[0].endpoints[1].port: отсутствует"},
      {"an endpoint that is no object", R"("endpoint")",
       "servers[0].endpoints[0]: ожидается объект, получено текст"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = profileWith(c.endpoints);
    if (!c.error.empty()) {
      // The full message is compared here, so the index of the failing endpoint counts too: after
      // one good endpoint the place is endpoints[1].
      EXPECT_EQ(formatErrorOf([&] { Profile::fromText(text, "профиль"); }), c.error);
      continue;
    }
    const Profile read = Profile::fromText(text, "профиль");
    const Json document = Json::parse(text);
    const Profile parsed = Profile::fromJson(document);
    // This is a reference into document, which therefore has to stay alive and unchanged until the
    // loop is done.
    const Json& objects = document["servers"][0]["endpoints"];
    // The loop below indexes by the size of the parsed array, so a different count has to stop the
    // test here.
    ASSERT_EQ(read.servers.at(0).endpoints.size(), objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const EndpointConfig& endpoint = read.servers[0].endpoints[i];
      // Compared with the tree that the library parsed, and next with the endpoint of the other
      // reader, so all three views of the same text must agree.
      EXPECT_EQ(endpoint.object(), objects[i]);
      EXPECT_EQ(endpoint.object(), parsed.servers[0].endpoints[i].object());
      EXPECT_EQ(endpoint.port, parsed.servers[0].endpoints[i].port);
      EXPECT_EQ(endpoint.name, parsed.servers[0].endpoints[i].name);
      // Raw line breaks and tabs can only be white space between tokens, because JSON does not
      // allow them inside strings. An escaped line break is a backslash followed by a letter and
      // therefore does not match.
      EXPECT_EQ(endpoint.text.find_first_of("\n\t"), std::string::npos) << endpoint.text;
    }
  }
  // Uses the first row of the table, so that row has to stay first.
  const Profile spaced = Profile::fromText(profileWith(cases[0].endpoints), "профиль");
  EXPECT_EQ(spaced.servers[0].endpoints[0].str("name"), "a } \" ] { ");
  EXPECT_EQ(spaced.servers[0].endpoints[0].str("path"), "/ws path\\ A\n");
}

// Read on its own, a server or a chain is the root of the place name: the error says
// endpoints[0].protocol, without the servers[0] that the same error has inside a whole profile. An
// endpoint read on its own has no place to name at all.
TEST(Profile, ServerAndChainReadersNamePlacesFromTheirOwnObject) {
  EXPECT_EQ(
      formatErrorOf([] {
        ServerInfo::fromJson(Json::parse(R"({"id": 1, "name": "x", "endpoints": [{"id": 1}]})"));
      }),
      "endpoints[0].protocol: отсутствует");
  EXPECT_EQ(formatErrorOf([] { ChainInfo::fromJson(Json::parse(R"({"id": 1, "name": "x"})")); }),
            "hops: отсутствует");
  EXPECT_EQ(formatErrorOf([] { EndpointConfig(Json::parse("[]")); }),
            "ожидается объект, получено массив");
}

// str() uses the fallback for a missing key and for a null, while a stored empty text wins over
// it: flow is "" although the fallback is "xtls". A value of another type is an error even when a
// fallback was given, and the message names the endpoint by its id, 5.
TEST(EndpointConfig, StrReadsTextParameters) {
  EndpointConfig endpoint(Json::parse(R"({
    "id": 5, "protocol": "vless_ws", "name": "WS", "address": "a.example", "port": 443,
    "sni": "cdn.example", "flow": "", "security": null, "alpn": ["h2"], "mode": 7})"));
  struct {
    const char* key;
    const char* fallback;
    const char* expected;
  } const cases[] = {
      {"sni", "", "cdn.example"},      {"flow", "xtls", ""},  // a stored empty text stays empty
      {"security", "tls", "tls"},      {"missing", "", ""},
      {"missing", "chrome", "chrome"}, {"address", "", "a.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(endpoint.str(c.key, c.fallback), c.expected);
  }
  EXPECT_EQ(formatErrorOf([&] { endpoint.str("alpn"); }),
            "конечная точка 5: параметр alpn: ожидается текст, получено массив");
  EXPECT_EQ(formatErrorOf([&] { endpoint.str("mode", "auto"); }),
            "конечная точка 5: параметр mode: ожидается текст, получено целое число");
  // The port has a typed field, but str() looks at the object and finds an integer there, so it is
  // refused like other parameters that are not texts.
  EXPECT_EQ(formatErrorOf([&] { endpoint.str("port"); }),
            "конечная точка 5: параметр port: ожидается текст, получено целое число");
}

// Each table lists a member, its name in the JSON and its label for people, and checks the name in
// both directions. A new enumerator has to be added here by hand; the loops cannot notice a
// missing one.
TEST(Enumerations, WireNamesAndLabels) {
  const std::tuple<VpnProtocol, std::string_view, std::string_view> protocols[] = {
      {VpnProtocol::vlessReality, "vless_reality", "VLESS Reality"},
      {VpnProtocol::vlessXhttp, "vless_xhttp", "VLESS XHTTP"},
      {VpnProtocol::vlessWs, "vless_ws", "VLESS WS"},
      {VpnProtocol::wireguard, "wireguard", "WireGuard"},
      {VpnProtocol::openvpn, "openvpn", "OpenVPN"},
  };
  for (const auto& [member, wire, text] : protocols) {
    EXPECT_EQ(wireName(member), wire);
    EXPECT_EQ(label(member), text);
    EXPECT_EQ(parseVpnProtocol(wire), member);
  }
  const std::tuple<RoutingMode, std::string_view, std::string_view> modes[] = {
      {RoutingMode::ruDirect, "ru_direct", "РФ напрямую, остальное через VPN"},
      {RoutingMode::all, "all", "Весь трафик через VPN"},
      {RoutingMode::list, "list", "Только выбранные сайты через VPN"},
  };
  for (const auto& [member, wire, text] : modes) {
    EXPECT_EQ(wireName(member), wire);
    EXPECT_EQ(label(member), text);
    EXPECT_EQ(parseRoutingMode(wire), member);
  }
  // Only the exact name is accepted: other capitals, a trailing space, an empty text and a mere
  // prefix all fail, and the message quotes the text as it was given.
  for (std::string_view text : {"OpenVPN", "vless_reality ", "", "vless"}) {
    EXPECT_EQ(formatErrorOf([&] { parseVpnProtocol(text); }),
              "неизвестный протокол \"" + std::string(text) + "\"");
  }
  // Routing modes are lenient where protocols are not. An absent value, other capitals and an
  // empty text all give ruDirect, without an exception.
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>("ALL"),
        std::optional<std::string_view>("List"), std::optional<std::string_view>("")}) {
    EXPECT_EQ(parseRoutingMode(text), RoutingMode::ruDirect);
  }
}

// Fills all the lists and sets blockAds, so a field lost in writing, reading or copying makes the
// comparison fail. The lists have different contents, which also exposes two swapped ones.
RoutingSettings filledRouting(RoutingMode mode) {
  RoutingSettings r;
  r.mode = mode;
  r.directDomains = {"domain:ru", "geosite:category-ru"};
  r.directIps = {"10.0.0.0/8", "geoip:ru"};
  r.proxyDomains = {"domain:example.org"};
  r.blockDomains = {"geosite:category-ads-all"};
  r.blockAds = true;
  r.bypassApps = {"steam", "telegram"};
  return r;
}

TEST(RoutingSettings, ReadsObjects) {
  using Texts = std::vector<std::string>;
  // Starts from the default settings and applies one change, so each row states just what differs
  // from the defaults.
  auto with = [](auto change) {
    RoutingSettings r;
    change(r);
    return r;
  };
  // List entries that are numbers or logical values become texts as JSON writes them: 1 gives "1",
  // 1.0 keeps its fraction as "1.0", and true gives "true". A null in place of a whole field means
  // its default, and unknown keys are ignored.
  const std::pair<const char*, RoutingSettings> cases[] = {
      {"{}", RoutingSettings{}},
      {R"({"mode": "all"})", with([](auto& r) { r.mode = RoutingMode::all; })},
      {R"({"mode": "list"})", with([](auto& r) { r.mode = RoutingMode::list; })},
      {R"({"mode": "ru_direct"})", RoutingSettings{}},
      {R"({"mode": "ALL"})", RoutingSettings{}},
      {R"({"mode": null})", RoutingSettings{}},
      {R"({"mode": "tunnel"})", RoutingSettings{}},
      {R"({"direct_ips": [1, "10.0.0.0/8"]})", with([](auto& r) {
         r.directIps = Texts{"1", "10.0.0.0/8"};
       })},
      {R"({"proxy_domains": [true, false, -7, 1.5, 1.0, "x"]})",
       with([](auto& r) { r.proxyDomains = Texts{"true", "false", "-7", "1.5", "1.0", "x"}; })},
      {R"({"direct_domains": null, "direct_ips": null, "proxy_domains": null,
           "block_domains": null, "block_ads": null, "bypass_apps": null})",
       RoutingSettings{}},
      {R"({"block_ads": true, "block_domains": ["a", "b"], "bypass_apps": ["c"]})",
       with([](auto& r) {
         r.blockAds = true;
         r.blockDomains = Texts{"a", "b"};
         r.bypassApps = Texts{"c"};
       })},
      {R"({"direct_domains": ["domain:ru"], "unknown": {"x": 1}})",
       with([](auto& r) { r.directDomains = Texts{"domain:ru"}; })},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RoutingSettings::fromJson(Json::parse(text)), expected);
  }
}

TEST(RoutingSettings, RejectsWrongTypes) {
  // A null inside a list is refused, although a null instead of the whole list was accepted above.
  // Of the wrong types for mode only null is let through; a number or a list fails, while an
  // unknown text merely gives the default.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "ожидается объект, получено массив"},
      {"null", "ожидается объект, получено null"},
      {R"("all")", "ожидается объект, получено текст"},
      {R"({"mode": 1})", "mode: ожидается текст, получено целое число"},
      {R"({"mode": ["all"]})", "mode: ожидается текст, получено массив"},
      {R"({"block_ads": 1})", "block_ads: ожидается логическое значение, получено целое число"},
      {R"({"block_ads": "true"})", "block_ads: ожидается логическое значение, получено текст"},
      {R"({"direct_domains": "domain:ru"})", "direct_domains: ожидается массив, получено текст"},
      {R"({"direct_ips": {}})", "direct_ips: ожидается массив, получено объект"},
      {R"({"bypass_apps": [{}]})",
       "bypass_apps[0]: ожидается текст, число или логическое значение, получено объект"},
      {R"({"block_domains": ["a", null]})",
       "block_domains[1]: ожидается текст, число или логическое значение, получено null"},
      {R"({"proxy_domains": [[]]})",
       "proxy_domains[0]: ожидается текст, число или логическое значение, получено массив"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formatErrorOf([&] { RoutingSettings::fromJson(Json::parse(text)); }), error);
  }
}

// Compares the written text and not the tree, because the order of the keys is part of what is
// checked. Empty lists and default values are written out too, so the output has the same seven
// keys for any settings.
TEST(RoutingSettings, WritesKeysInOrder) {
  EXPECT_EQ(filledRouting(RoutingMode::list).toJson().dump(),
            R"({"mode":"list","direct_domains":["domain:ru","geosite:category-ru"],)"
            R"("direct_ips":["10.0.0.0/8","geoip:ru"],"proxy_domains":["domain:example.org"],)"
            R"("block_domains":["geosite:category-ads-all"],"block_ads":true,)"
            R"("bypass_apps":["steam","telegram"]})");
  EXPECT_EQ(RoutingSettings{}.toJson().dump(),
            R"({"mode":"ru_direct","direct_domains":[],"direct_ips":[],"proxy_domains":[],)"
            R"("block_domains":[],"block_ads":false,"bypass_apps":[]})");
}

TEST(RoutingSettings, RoundTripsEveryMode) {
  for (RoutingMode mode : {RoutingMode::ruDirect, RoutingMode::all, RoutingMode::list}) {
    SCOPED_TRACE(wireName(mode));
    // Each mode is tried with filled lists and with empty ones; the second value comes from a
    // lambda that is called on the spot.
    for (const RoutingSettings& r : {filledRouting(mode), [mode] {
                                       RoutingSettings empty;
                                       empty.mode = mode;
                                       return empty;
                                     }()}) {
      // The first check goes through the tree alone, the second also through text, which would
      // expose a value that changes when it is dumped and parsed again.
      EXPECT_EQ(RoutingSettings::fromJson(r.toJson()), r);
      EXPECT_EQ(RoutingSettings::fromJson(Json::parse(r.toJson().dump())), r);
    }
  }
}

TEST(RoutingSettings, CopySharesNoList) {
  const RoutingSettings source = filledRouting(RoutingMode::ruDirect);
  RoutingSettings copy = source.copy();
  EXPECT_EQ(copy, source);
  // Pointers to members let one loop append to each list of the copy. A list added to
  // RoutingSettings later has to be added here as well, or sharing it would go unnoticed.
  for (auto list : {&RoutingSettings::directDomains, &RoutingSettings::directIps,
                    &RoutingSettings::proxyDomains, &RoutingSettings::blockDomains,
                    &RoutingSettings::bypassApps}) {
    (copy.*list).push_back("domain:added");
  }
  copy.mode = RoutingMode::all;
  copy.blockAds = false;
  // The source is compared with a freshly built value, so a change that reached it through the
  // copy would show.
  EXPECT_EQ(source, filledRouting(RoutingMode::ruDirect));
}

TEST(Iso8601, ParsesDatesAndTimes) {
  // An offset is subtracted to reach UTC: 10:15:30 at -0530 is 15:45:30, and 01:00 at +05 is 20:00
  // on the day before. Digits after the ninth decimal are cut and not rounded, so .1234567899
  // gives 123456789 nanoseconds. Instants that the clock cannot hold become its first or last
  // value instead of overflowing, also when only a date is given.
  const std::pair<const char*, Instant> cases[] = {
      {"2025-01-31T10:15:30Z", utc(2025, 1, 31, 10, 15, 30)},
      {"2025-01-31t10:15:30z", utc(2025, 1, 31, 10, 15, 30)},
      {"2025-01-31 10:15:30Z", utc(2025, 1, 31, 10, 15, 30)},
      {"2025-01-31T10:15Z", utc(2025, 1, 31, 10, 15)},
      {"2025-01-31T10:15:30.5Z", utc(2025, 1, 31, 10, 15, 30, 500'000'000)},
      {"2025-01-31T10:15:30,25Z", utc(2025, 1, 31, 10, 15, 30, 250'000'000)},
      {"2025-01-31T10:15:30.123456789Z", utc(2025, 1, 31, 10, 15, 30, 123'456'789)},
      {"2025-01-31T10:15:30.1234567899Z", utc(2025, 1, 31, 10, 15, 30, 123'456'789)},
      {"2025-01-31T10:15:30+03:00", utc(2025, 1, 31, 7, 15, 30)},
      {"2025-01-31T10:15:30-0530", utc(2025, 1, 31, 15, 45, 30)},
      {"2025-01-31T01:00:00+05", utc(2025, 1, 30, 20)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29)},
      {"1969-12-31T23:59:59Z", utc(1969, 12, 31, 23, 59, 59)},
      // Beyond the clock's range: its last or first instant.
      {"9999-12-31T23:59:59.999Z", Instant::max()},
      {"9999-12-31", Instant::max()},
      {"0001-01-01T00:00:00+14:00", Instant::min()},
      {"1012-03-01T12:30:00Z", Instant::min()},
      // Without a zone: local time (three hours east of UTC here).
      {"2025-01-31T10:15:30", utc(2025, 1, 31, 7, 15, 30)},
      {"2025-01-31 10:15:30.250", utc(2025, 1, 31, 7, 15, 30, 250'000'000)},
      {"2025-01-31", utc(2025, 1, 30, 21)},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(nanos(parseIso8601(text)), nanos(expected));
  }
}

TEST(Iso8601, RejectsOtherTexts) {
  // Each text is close to a valid one. February 29 fails for 2023, while the test above accepts it
  // for 2024. A zone needs a time with minutes before it, so "2025-01-31Z" and "T10Z" fail. Hour
  // 24, second 61 and an offset of 24 hours are out of range, the year 0000 is refused, and
  // full-width digits do not count as digits.
  for (const char* text : {"",
                           "2025",
                           "2025-1-31",
                           "2025/01/31",
                           "2025-02-30",
                           "2023-02-29",
                           "2025-13-01",
                           "2025-00-10",
                           "2025-01-31T",
                           "2025-01-31Z",
                           "2025-01-31T25:00:00Z",
                           "2025-01-31T24:00:00",
                           "2025-01-31T10:60Z",
                           "2025-01-31T10:15:61Z",
                           "2025-01-31T10Z",
                           "2025-01-31T10:15:30.Z",
                           "2025-01-31T10:15:30+3",
                           "2025-01-31T10:15:30+03:",
                           "2025-01-31T10:15:30+24:00",
                           "2025-01-31T10:15:30 Z",
                           "2025-01-31T10:15:30Zx",
                           " 2025-01-31",
                           "2025-01-31x",
                           "2025-01-31T10:15:30+03:00:00",
                           "２０２５-01-31",
                           "0000-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    // Only a FormatError with some text passes; the wording is left open here. A text that parses
    // fails twice, in formatErrorOf() and by its empty result.
    EXPECT_FALSE(formatErrorOf([&] { parseIso8601(text); }).empty());
  }
}

TEST(EndpointConfig, CredentialsAreTheNonEmptySecretTexts) {
  EndpointConfig endpoint(
      Json::parse(R"({"id": 1, "protocol": "wireguard", "name": "w", "address": "a",
      "port": 1, "uuid": "u-1", "private_key": "pk", "preshared_key": "", "short_id": 7,
      "password": "pw", "public_key": "public", "sni": "example.org"})"));
  // Three of the texts qualify. The empty preshared_key and the numeric short_id are left out, and
  // so are public_key and sni, which are texts but not secrets. The order of the result is part of
  // the comparison.
  EXPECT_EQ(endpoint.credentials(), (std::vector<std::string>{"u-1", "pk", "pw"}));
}

TEST(JsonText, OutsideTextsFailWithTheModelsErrors) {
  // Gives depth opening brackets and as many closing ones, which is valid JSON at any depth, so
  // only the limit can make it fail.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // the error's beginning; none: it parses
  };
  // kMaxJsonDepth itself is still allowed, and one more level fails. The row with 4,000,000 levels
  // is a text of eight million characters that must end in the ordinary error. In the row with
  // brackets inside a string, the escaped quote must not be taken for its end. 1e400 is
  // well-formed JSON, but a double ends near 1.8e308, so it gets a message about the range and not
  // about the syntax.
  const Case cases[] = {
      {"as deep as allowed", nested(kMaxJsonDepth), std::nullopt},
      {"one level deeper", nested(kMaxJsonDepth + 1), "профиль: слишком глубокая вложенность"},
      {"millions of levels", nested(4'000'000), "профиль: слишком глубокая вложенность"},
      {"brackets in a text do not count", "[\"" + std::string(100, '[') + "\\\"{\"]", std::nullopt},
      {"a number beyond a double", R"({"traffic_used_bytes": 1e400})",
       "профиль: число вне допустимого диапазона"},
      {"a negative one", "[-1e400]", "профиль: число вне допустимого диапазона"},
      {"not JSON", "{\"a\":", "профиль — не JSON (байт "},
      {"two values", "{} {}", "профиль — не JSON (байт "},
  };
  for (const Case& c : cases) {
    try {
      parseJsonText(c.text, "профиль");
      // Reached only when parsing succeeded, so a row that expects an error fails here.
      EXPECT_FALSE(c.error) << c.name;
    } catch (const FormatError& e) {
      ASSERT_TRUE(c.error) << c.name << ": " << e.what();
      // Only the beginning is compared, since the syntax message goes on with a byte position that
      // the table leaves out. The profile reader must then repeat the message to the last
      // character, because the same texts can reach it directly.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(*c.error)) << c.name << ": " << e.what();
      // The profile's own reader of the text fails the same way.
      EXPECT_EQ(formatErrorOf([&] { Profile::fromText(c.text, "профиль"); }), e.what()) << c.name;
    }
  }
}

TEST(JsonText, BuildsTheTreeTheLibraryWould) {
  std::string many = "{";
  // Forty members over 25 names: k0 to k14 come twice, and the later value has to win, so k0 ends
  // as 25 and k14 as 39. The comma after each member is valid because another k3 follows, which
  // replaces a number with an object that has a k3 of its own.
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ",";
  many += "\"k3\": {\"k3\": [1, {}]}}";
  const std::string texts[] = {
      "{}",
      "[]",
      "null",
      R"("text")",
      "-1.5e3",
      "18446744073709551615",
      R"({"b": 1, "a": [true, false, null, {"x": [[], {}]}], "c": "\u00e9"})",
      R"({"a": 1, "b": 2, "a": 3})",  // a repeated key, first place, later value
      many,                           // repeats past the point where keys are indexed
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Json built = parseJsonText(text, "профиль");
    // The library's own parser is the reference, so its treatment of repeated keys and large
    // integers sets the expected result.
    const Json parsed = Json::parse(text);
    EXPECT_EQ(built, parsed);
    EXPECT_EQ(built.dump(), parsed.dump());  // key order too
  }
}

TEST(Ellipsized, CutsLongTextsAtACharacterAndMarksTheCut) {
  std::string names;
  // 300 characters of two bytes each, 600 bytes in all, so a limit counted in bytes would give
  // another result than one counted in characters.
  for (int i = 0; i < 300; ++i) names += "я";
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  // The mark counts towards the limit: six letters with a limit of 5 become four letters and the
  // mark, and the two-byte text with a limit of 4 keeps three characters. Each invalid byte
  // becomes one replacement character, so a sequence cut after two bytes gives two of them. The
  // literals are split before "b" because it would otherwise be read as another digit of the
  // hexadecimal escape.
  const Case cases[] = {
      {"short stays", "Нидерланды 1", 120, "Нидерланды 1"},
      {"exactly the limit stays", std::string(5, 'a'), 5, "aaaaa"},
      {"one over is cut", std::string(6, 'a'), 5, "aaaa…"},
      {"two-byte characters are counted whole", names, 4, "яяя…"},
      {"invalid bytes become U+FFFD",
       "a\xFF"
       "b",
       120,
       "a\xEF\xBF\xBD"
       "b"},
      {"a truncated sequence", "ab\xE2\x82", 120, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", 120, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ellipsized(c.text, c.limit), c.shown) << c.name;
  }
  // Millions of characters cost no more than the limit.
  const std::string huge(15'000'000, 'x');
  // Called without a limit to check the default one as well: the result has exactly
  // kShownNameLength characters, the mark included.
  const std::string shown = ellipsized(huge);
  EXPECT_EQ(g_utf8_strlen(shown.c_str(), -1), static_cast<glong>(kShownNameLength));
  EXPECT_TRUE(shown.ends_with("…"));
}

}  // namespace
}  // namespace zolvo
