#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "async/spawn.h"
#include "models/text.h"
#include "services/app_state.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace zolvo;
using test::runTask;

namespace {

const char* kProfile = R"({
  "user": {"username": "anna", "active": true, "traffic_used_bytes": 0, "traffic_limit_bytes": 0},
  "servers": [
    {"id": 1, "name": "Амстердам", "country_code": "nl", "endpoints": [
      {"id": 10, "protocol": "vless_reality", "name": "r", "address": "a", "port": 443},
      {"id": 11, "protocol": "wireguard", "name": "w", "address": "a", "port": 51820}]},
    {"id": 2, "name": "Копия", "country_code": "de", "endpoints": [
      {"id": 10, "protocol": "vless_ws", "name": "dup", "address": "b", "port": 443}]},
    {"id": 3, "name": "Без флага", "endpoints": [
      {"id": 30, "protocol": "openvpn", "name": "o", "address": "c", "port": 1194}]}],
  "chains": [{"id": 5, "name": "Каскад", "hops": []}],
  "routing": {}
})";

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest()
      : prefs(runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly))),
        state(*prefs, engine) {}

  test::TempDir dir;
  std::unique_ptr<PreferenceStore> prefs;
  test::FakeEngine engine;
  AppState state;
};

}  // namespace

TEST(NormalizeApiUrl, Rules) {
  const std::pair<const char*, std::string> cases[] = {
      {"", std::string(defaultApiUrl)},
      {"  \t ", std::string(defaultApiUrl)},
      {"///", std::string(defaultApiUrl)},
      {"  vpn.example.org///  ", "https://vpn.example.org"},
      {"vpn.example.org/api/", "https://vpn.example.org/api"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://a.b", "https://a.b"},
      {"ftp://x", "ftp://x"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalizeApiUrl(input), expected) << input;
}

TEST(Trimmed, UnicodeWhiteSpaceAroundTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000login\u2003", "login"},  // no-break, ideographic and em spaces
      {"\ufeff\u0085x\u0085", "x"},          // byte order mark, next line
      {"\xff x ", "\xff x"},                 // a byte that is not UTF-8 stays, and stops
      {"не\u00a0трогать", "не\u00a0трогать"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trimmed(text), expected) << text;
}

TEST(DiagnosisReportFor, OnlyTransitionsIntoConnectedOrErrorReport) {
  using S = VpnState;
  struct Case {
    S previous;
    VpnStatus next;
    std::optional<std::string> message;
    bool error;
  };
  const Case cases[] = {
      {S::connecting, {S::connected, {}}, "Подключено: Сервер · VLESS WS", false},
      {S::connected, {S::connected, {}}, std::nullopt, false},
      {S::connecting,
       {S::error, "Exception: сбой"},
       "Ошибка подключения (Сервер · VLESS WS): Exception: сбой",
       true},
      {S::connected,
       {S::error, std::nullopt},
       "Ошибка подключения (Сервер · VLESS WS): без описания",
       true},
      {S::error, {S::error, "снова"}, std::nullopt, false},
      {S::error, {S::connecting, {}}, std::nullopt, false},
      {S::connected, {S::disconnecting, {}}, std::nullopt, false},
      {S::disconnecting, {S::disconnected, {}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto report = diagnosisReportFor(c.previous, c.next, "Сервер · VLESS WS");
    ASSERT_EQ(report.has_value(), c.message.has_value());
    if (report) {
      EXPECT_EQ(report->message, *c.message);
      EXPECT_EQ(report->error, c.error);
    }
  }
}

TEST_F(AppStateTest, EmptyStoreStartsSignedOutWithDefaults) {
  EXPECT_FALSE(state.loggedIn());
  EXPECT_EQ(state.apiUrl(), defaultApiUrl);
  EXPECT_EQ(state.themeMode(), ThemeMode::system);
  EXPECT_EQ(state.status, kDisconnected);
  EXPECT_EQ(state.selectionTitle(), "Не выбран");
  runTask(state.loadCachedProfile());
  EXPECT_FALSE(state.profile);
  prefs->setString("token", "");
  EXPECT_TRUE(state.loggedIn());  // an empty stored token still counts
}

TEST_F(AppStateTest, CycleThemeStoresAndNotifies) {
  int notified = 0;
  state.addListener([&] { ++notified; });
  const std::pair<const char*, ThemeMode> cases[] = {{"system", ThemeMode::light},
                                                     {"light", ThemeMode::dark},
                                                     {"dark", ThemeMode::system},
                                                     {"purple", ThemeMode::light}};
  for (const auto& [stored, next] : cases) {
    prefs->setString("theme", stored);
    runTask(state.cycleTheme());
    EXPECT_EQ(state.themeMode(), next) << stored;
  }
  EXPECT_EQ(notified, 4);
}

TEST_F(AppStateTest, ListenersRunInOrderAndCanBeRemoved) {
  std::string order;
  state.addListener([&] { order += "a"; });
  auto b = state.addListener([&] { order += "b"; });
  state.addListener([&] { order += "c"; });
  state.notify();
  state.removeListener(b);
  state.notify();
  EXPECT_EQ(order, "abcac");
}

TEST_F(AppStateTest, FollowsEngineStatusesInOrder) {
  std::vector<VpnState> seen;
  state.addListener([&] { seen.push_back(state.status.state); });
  engine.publish(VpnState::connecting);
  engine.publish(VpnState::error, "Exception: сбой");
  EXPECT_EQ(state.status, kDisconnected);  // delivered on later loop turns
  EXPECT_TRUE(test::runLoopUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<VpnState>{VpnState::connecting, VpnState::error}));
  EXPECT_EQ(state.status.message, "Exception: сбой");
}

TEST_F(AppStateTest, AProfileCachedAmongThePreferencesMovesToItsOwnFile) {
  prefs->setString("profile_cache", kProfile);
  runTask(state.loadCachedProfile());
  ASSERT_TRUE(state.profile);
  EXPECT_FALSE(prefs->getString("profile_cache"));
  EXPECT_EQ(test::readAll(state.profileCache.path()), kProfile);
}

// Bytes this process has read so far, from files and every other source.
long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Start-up shows the cache while the first refresh, finding the service unreachable, falls back
// to it: a profile may be tens of megabytes, and one read serves both.
TEST_F(AppStateTest, CacheReadsThatMeetShareOneRead) {
  const std::string large = kProfile + std::string(4 << 20, ' ');
  test::writeFile(state.profileCache.path(), large);
  const long before = bytesRead();
  async::spawn(state.loadCachedProfile(), "start-up's read");
  runTask(state.loadCachedProfile());
  ASSERT_TRUE(state.profile);
  test::runLoopFor(std::chrono::milliseconds(100));
  EXPECT_LT(bytesRead() - before, static_cast<long>(large.size() * 3 / 2));
}

TEST_F(AppStateTest, WhatAKilledCacheWriteLeftIsRemovedAtStart) {
  const std::string stale = state.profileCache.path() + ".Ab3xYz";
  test::writeFile(stale, kProfile);
  AppState restarted(*prefs, engine);
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(AppStateTest, CachedProfileAndSelectionNames) {
  test::writeFile(state.profileCache.path(), "{broken");
  runTask(state.loadCachedProfile());
  EXPECT_FALSE(state.profile);
  test::writeFile(state.profileCache.path(), kProfile);
  runTask(state.loadCachedProfile());
  ASSERT_TRUE(state.profile);

  struct Case {
    std::optional<std::string> stored;
    std::string title;
    std::optional<std::string> country;
  };
  const Case cases[] = {
      {std::nullopt, "Не выбран", std::nullopt},
      {"e:10", "Амстердам · VLESS Reality", "nl"},  // the first server holding id 10
      {"e:11", "Амстердам · WireGuard", "nl"},
      {"e:30", "Без флага · OpenVPN", ""},
      {"x:30", "Без флага · OpenVPN", ""},
      {"e:99", "Не выбран", std::nullopt},
      {"c:5", "⛓ Каскад", std::nullopt},
      {"c:6", "Не выбран", std::nullopt},
      {"e:", "Не выбран", std::nullopt},
      {"c:ab", "Не выбран", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      prefs->setString("selection", *c.stored);
    } else {
      prefs->remove("selection");
    }
    EXPECT_EQ(state.selectionTitle(), c.title) << c.stored.value_or("none");
    EXPECT_EQ(state.selectionCountry(), c.country) << c.stored.value_or("none");
  }
}

TEST(Selection, EncodeDecodeResolve) {
  EXPECT_EQ(Selection::chain(7).encode(), "c:7");
  EXPECT_EQ(Selection::endpoint(12).encode(), "e:12");
  EXPECT_EQ(Selection::decode("c:7"), Selection::chain(7));
  EXPECT_EQ(Selection::decode("zz12"), Selection::endpoint(12));
  for (const char* bad : {"", "e:", "c:", "e:x1", "c:1x"})
    EXPECT_FALSE(Selection::decode(bad)) << bad;
  EXPECT_FALSE(Selection::decode(std::nullopt));

  auto profile = Profile::fromJson(Json::parse(kProfile));
  auto hops = Selection::endpoint(10).resolve(profile);
  ASSERT_TRUE(hops);
  ASSERT_EQ(hops->size(), 1u);
  EXPECT_EQ((*hops)[0].protocol, VpnProtocol::vlessReality);
  auto empty = Selection::chain(5).resolve(profile);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(Selection::chain(10).resolve(profile));
}
