// The session, connection, reporting and update-check flows against the stand-in service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "async/spawn.h"
#include "services/app_state.h"
#include "support/dev_service.h"
#include "support/files.h"
#include "support/session_test.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::runTask;

namespace {

class FlowsTest : public test::SessionTest {
 protected:
  FlowsTest() {
    state.apiLimits = ApiLimits{2s, 2s, 2s, 2s, 2s};
    state.addListener([this] { ++notifications; });
    // The flows as they are without the kill switch; KillSwitchFlows has it on.
    prefs->setString("kill_switch", "off");
  }
  ~FlowsTest() override { settle(); }

  // A failed ASSERT inside a helper leaves only the helper, so the calling test would go on after
  // a sign-in that did not work.
  void signIn() {
    runTask(state.login(service->baseUrl(), "demo", "demo-password"));
    settle();
    ASSERT_TRUE(state.loggedIn()) << state.error.value_or("");
  }

  // Each comparison adds 0 or 1. The count covers everything since the service's list was last
  // cleared, so tests clear it before the step they measure.
  int requestsTo(const std::string& path) const {
    int count = 0;
    for (const auto& request : service->requests()) count += request["path"] == path;
    return count;
  }

  // Each queue entry is a JSON text of its own. A preference that was never written counts as an
  // empty queue.
  std::vector<std::string> pendingMessages() const {
    std::vector<std::string> messages;
    for (const auto& entry :
         prefs->getStringList("pending_logs").value_or(std::vector<std::string>{})) {
      messages.push_back(Json::parse(entry)["message"]);
    }
    return messages;
  }

  int notifications = 0;
};

// The title of endpoint 101, the first of the demo data and so the one selected at sign-in. Report
// texts are compared with it word for word.
const char* kDemoTitle = "Нидерланды — Амстердам · VLESS Reality";

class KillSwitchFlows : public FlowsTest {
 protected:
  KillSwitchFlows() { prefs->remove("kill_switch"); }
};

const std::string kBlockedNotice =
    "Интернет заблокирован, пока вы не отключитесь или не подключитесь снова.";

}  // namespace

TEST_F(KillSwitchFlows, OnUnlessSwitchedOffAndTheLocalNetworkBlockedUnlessAllowed) {
  EXPECT_EQ(state.killSwitch(), (KillSwitchSettings{.on = true, .allowLan = false}));
  runTask(state.setAllowLan(true));
  runTask(state.setKillSwitch(false));
  EXPECT_EQ(prefs->getString("kill_switch"), "off");
  EXPECT_EQ(prefs->getString("allow_lan"), "on");
  EXPECT_EQ(state.killSwitch(), (KillSwitchSettings{.on = false, .allowLan = true}));
}

// The block comes before anything leaves: the profile at hand serves the connect, and the
// refresh follows once the tunnel is up, through it.
TEST_F(KillSwitchFlows, AConnectBlocksFirstAndRefreshesThroughTheTunnel) {
  signIn();
  service->clearRequests();
  runTask(state.connect());
  ASSERT_TRUE(engine.request());
  EXPECT_EQ(engine.request()->killSwitch, (KillSwitchSettings{.on = true, .allowLan = false}));
  EXPECT_EQ(requestsTo("/api/client/profile"), 0);
  EXPECT_TRUE(state.internetBlocked());
  ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connected; }));
  settle();
  EXPECT_EQ(requestsTo("/api/client/profile"), 1);
}

TEST_F(KillSwitchFlows, OnlyTheUsersDisconnectSignOutOrLiftingEndsTheBlock) {
  signIn();
  runTask(state.connect());
  ASSERT_TRUE(state.internetBlocked());
  runTask(state.disconnect());
  EXPECT_FALSE(state.internetBlocked());

  runTask(state.connect());
  runTask(state.logout());
  EXPECT_FALSE(state.internetBlocked());
  settle();

  // A failed connect (or a recovery that gave up) keeps the block, and says so.
  signIn();
  engine.outcome = VpnStatus{VpnState::error, "Exception: сервер недоступен"};
  runTask(state.connect());
  ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::error; }));
  EXPECT_TRUE(state.internetBlocked());
  EXPECT_EQ(state.blockNotice(), kBlockedNotice);
  runTask(state.liftBlock());
  EXPECT_FALSE(state.internetBlocked());
  EXPECT_EQ(state.blockNotice(), std::nullopt);
  EXPECT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::disconnected; }));
}

TEST_F(KillSwitchFlows, ABlockAnEarlierRunLeftIsToldUntilTheUserConnectsOrLiftsIt) {
  signIn();
  engine.blocked = KillSwitchSettings{.on = true};
  runTask(state.findLeftBlock());
  EXPECT_TRUE(state.blockLeftBehind);
  EXPECT_EQ(state.blockNotice(),
            "Интернет заблокирован: VPN был прерван. Подключитесь снова или разблокируйте "
            "интернет.");
  runTask(state.connect());
  EXPECT_FALSE(state.blockLeftBehind);
  settle();

  runTask(state.disconnect());
  runTask(state.findLeftBlock());
  EXPECT_FALSE(state.blockLeftBehind);
  EXPECT_EQ(state.blockNotice(), std::nullopt);
}

TEST_F(KillSwitchFlows, TheSettingsApplyToABlockInPlace) {
  signIn();
  runTask(state.connect());
  runTask(state.setAllowLan(true));
  ASSERT_TRUE(engine.blocked);
  EXPECT_TRUE(engine.blocked->allowLan);
  runTask(state.setKillSwitch(false));
  EXPECT_FALSE(state.internetBlocked());
  // Off is today's connect: the refresh first, no block.
  runTask(state.disconnect());
  service->clearRequests();
  runTask(state.connect());
  EXPECT_EQ(requestsTo("/api/client/profile"), 1);
  EXPECT_FALSE(state.internetBlocked());
}

TEST_F(KillSwitchFlows, AHelperThatFailsIsShownAndTheBlockIsKept) {
  signIn();
  runTask(state.connect());
  engine.blockFailure = "Не удалось снять блокировку интернета: нет nftables";
  runTask(state.disconnect());
  EXPECT_EQ(state.error, engine.blockFailure);
  EXPECT_TRUE(state.internetBlocked());
  EXPECT_EQ(state.blockNotice(), kBlockedNotice);
  engine.blockFailure.reset();
}

TEST_F(FlowsTest, LoginStoresTheSessionAndSelectsTheFirstEndpoint) {
  std::ifstream demo(test::DevService::demoDataPath());
  auto profile = Json::parse(demo)["accounts"][0]["profile"];
  Json account = {{"login", "anna"}, {"password", " pass word "}, {"profile", profile}};
  Json data = Json::object();
  data["accounts"] = Json::array({account});
  service->setData(data);
  // The address loses its spaces and trailing slashes, and the login its spaces and capitals,
  // giving "anna". The password must arrive with its outer spaces, since they belong to it.
  runTask(state.login("  " + service->baseUrl() + "//  ", "  AnNa ", " pass word "));
  settle();
  EXPECT_FALSE(state.error) << *state.error;
  EXPECT_FALSE(state.loggingIn);
  EXPECT_EQ(prefs->getString("api_url"), service->baseUrl());
  EXPECT_TRUE(state.loggedIn());
  ASSERT_TRUE(state.profile);
  // A stored selection is a kind letter and an id: "e:101" is endpoint 101.
  EXPECT_EQ(prefs->getString("selection"), "e:101");
  EXPECT_EQ(state.selectionTitle(), kDemoTitle);
  // The first recorded request is the login. Its body may be recorded as text and not as an
  // object, and is then parsed once more.
  auto login = service->requests()[0]["body"];
  if (login.is_string()) login = Json::parse(login.get<std::string>());
  EXPECT_EQ(login["username"], "anna");
  EXPECT_EQ(login["password"], " pass word ");
  // A lower bound only: the number of notifications during a sign-in may grow without breaking the
  // test.
  EXPECT_GE(notifications, 2);
}

TEST_F(FlowsTest, LoginFailureTexts) {
  struct Case {
    const char* name;
    std::string address;
    std::optional<Json> fault;
    std::string password;
    std::string error;
  };
  // Port 1 on loopback stands for a server that refuses the connection. In the slow case the 3000
  // ms answer comes after the 2 s limit, which gives a different text from a refusal.
  const Case cases[] = {
      {"wrong password", service->baseUrl(), std::nullopt, "nope", "Неверный логин или пароль"},
      // Plain http is allowed on this platform: an unreachable one is like any other.
      {"plain http refused", "http://127.0.0.1:1", std::nullopt, "demo-password",
       "Нет связи с сервером. Проверьте адрес сервера и интернет."},
      {"https refused", "https://127.0.0.1:1", std::nullopt, "demo-password",
       "Нет связи с сервером. Проверьте адрес сервера и интернет."},
      {"service too slow", service->baseUrl(), Json{{"endpoint", "login"}, {"delay_ms", 3000}},
       "demo-password", "Сервер не отвечает. Проверьте адрес сервера и интернет."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay set across rounds, so each case begins without the one before it.
    service->clearFaults();
    if (c.fault) service->setFault(*c.fault);
    runTask(state.login(c.address, "demo", c.password));
    EXPECT_EQ(state.error, c.error);
    EXPECT_FALSE(state.loggingIn);
    EXPECT_FALSE(state.loggedIn());
    // The address is stored only by a sign-in that succeeds, so no case may leave one behind.
    EXPECT_FALSE(prefs->getString("api_url"));
  }
}

TEST_F(FlowsTest, RefreshFailures) {
  signIn();
  auto loaded = state.profile;

  // With "times" set to 1 the fault is used up by a single request, and the next refresh gets the
  // normal answer again. The service's own "detail" text becomes the error.
  service->setFault({{"endpoint", "profile"},
                     {"status", 500},
                     {"body", R"({"detail": "Сбой базы"})"},
                     {"times", 1}});
  runTask(state.refresh());
  EXPECT_EQ(state.error, "Сбой базы");
  EXPECT_EQ(state.profile, loaded);

  // A body that is not JSON has no detail to show, so the message is made from the status code.
  service->setFault({{"endpoint", "profile"},
                     {"status", 500},
                     {"body", "<html>oops</html>"},
                     {"content_type", "text/html"},
                     {"times", 1}});
  runTask(state.refresh());
  EXPECT_EQ(state.error, "Ошибка сервера (500)");

  // Here the answer is a success and valid JSON, but the profile lacks required parts. It is
  // reported like a connection failure.
  service->setFault({{"endpoint", "profile"}, {"body", R"({"user": {}})"}, {"times", 1}});
  runTask(state.refresh());
  EXPECT_TRUE(state.error->starts_with("Нет связи с сервером: ")) << *state.error;
  EXPECT_EQ(state.profile, loaded);  // a profile that does not parse replaces nothing

  // A refresh that succeeds also clears the error left by the failed ones.
  runTask(state.refresh());
  EXPECT_FALSE(state.error);

  // A 401 ends the session, unlike the 500s above: login, selection and loaded profile all go, and
  // only the cache file remains.
  service->setFault(
      {{"endpoint", "profile"}, {"status", 401}, {"body", R"({"detail": "Сессия истекла"})"}});
  runTask(state.refresh());
  EXPECT_EQ(state.error, "Сессия истекла");
  EXPECT_FALSE(state.loggedIn());
  EXPECT_FALSE(prefs->getString("selection"));
  EXPECT_FALSE(state.profile);
  EXPECT_TRUE(std::filesystem::exists(state.profileCache.path()));  // kept for the next sign-in
}

TEST_F(FlowsTest, OfflineStartShowsTheCachedProfile) {
  signIn();
  const std::string cache = test::readAll(state.profileCache.path());
  // Dropping the loaded profile and pointing the address at a refusing port imitates a start
  // without network. The refresh must then fill the profile from the file and still report the
  // failure.
  state.profile.reset();
  prefs->setString("api_url", "http://127.0.0.1:1");
  runTask(state.refresh());
  ASSERT_TRUE(state.profile);
  EXPECT_TRUE(state.error->starts_with("Нет связи с сервером: ")) << *state.error;
  // A refresh that fell back to the cache must not write it again.
  EXPECT_EQ(test::readAll(state.profileCache.path()), cache);
}

TEST_F(FlowsTest, TheCachedProfileIsRewrittenOnlyWhenItChanges) {
  signIn();
  const std::string path = state.profileCache.path();
  Json cached = Json::parse(test::readAll(path));
  // The service dates the demo account's expiry from its own start.
  ASSERT_TRUE(cached["user"].contains("expires_at"));
  cached["user"].erase("expires_at");
  EXPECT_EQ(cached,
            Json::parse(std::ifstream(test::DevService::demoDataPath()))["accounts"][0]["profile"]);
  EXPECT_FALSE(prefs->getString("profile_cache"));
  EXPECT_EQ(test::readAll(prefs->filePath()).find("servers"), std::string::npos);

  // The same profile again: the file is left alone (its marker stays).
  test::writeFile(path, "unchanged");
  runTask(state.refresh());
  EXPECT_EQ(test::readAll(path), "unchanged");

  auto data = Json::parse(std::ifstream(test::DevService::demoDataPath()));
  data["accounts"][0]["profile"]["plan"]["name"] = "Другой тариф";
  service->setData(data);
  runTask(state.refresh());
  EXPECT_EQ(Json::parse(test::readAll(path))["plan"]["name"], "Другой тариф");
}

TEST_F(FlowsTest, ConnectHandsTheRouteToTheEngine) {
  signIn();
  // Without a stored selection connect still finds a route, falling back to the first endpoint,
  // 101.
  prefs->remove("selection");
  service->clearRequests();
  runTask(state.connect());
  ASSERT_TRUE(engine.request());
  EXPECT_EQ(engine.request()->exit().id, 101);
  EXPECT_EQ(engine.request()->routing.mode, RoutingMode::ruDirect);
  EXPECT_TRUE(engine.request()->directCidrs.empty());
  EXPECT_EQ(requestsTo("/api/client/geo/ru-cidrs"), 0);  // never for a VLESS exit
  EXPECT_FALSE(state.error);
}

TEST_F(FlowsTest, ConnectRefusals) {
  runTask(state.connect());  // signed out, nothing loaded
  EXPECT_EQ(state.error, "Выберите сервер");

  signIn();
  engine.allowTunnel = false;
  runTask(state.connect());
  EXPECT_EQ(state.error, "Нет разрешения на VPN");
  engine.allowTunnel = true;

  // An id that the profile does not contain must be refused, not replaced by some other server.
  prefs->setString("selection", "e:999999");
  service->setFault({{"endpoint", "profile"}, {"status", 503}});  // no refresh to repair it
  runTask(state.connect());
  EXPECT_EQ(state.error, "Выберите сервер");
  // Covers all three refusals: none of them handed the engine a request.
  EXPECT_FALSE(engine.request());
}

TEST_F(FlowsTest, SecondConnectDuringTheRefreshReturnsAtOnce) {
  signIn();
  // The delay holds the first connect in its profile refresh long enough for the second call to
  // arrive.
  service->setFault({{"endpoint", "profile"}, {"delay_ms", 300}, {"times", 1}});
  int connects = 0;
  auto sub = engine.statusStream().listen(
      [&](const VpnStatus& s) { connects += s.state == VpnState::connecting; });
  // The state comes in as a parameter, not a capture: a coroutine's frame keeps its own copy of
  // parameters, while captures stay in the lambda object.
  auto both = [](AppState* s) -> async::Task<void> {
    async::spawn(s->connect(), "first connect");
    // Spawn runs the task up to its first wait, so the busy flag is already set when it returns.
    // The second connect sees the flag and gives up.
    EXPECT_TRUE(s->connectBusy);
    co_await s->connect();
  };
  runTask(both(&state));
  EXPECT_TRUE(test::runLoopUntil([&] { return connects == 1 && !state.connectBusy; }));
  // Time for a second "connecting" to appear before the count is checked again.
  test::runLoopFor(50ms);
  EXPECT_EQ(connects, 1);
}

TEST_F(FlowsTest, OpenVpnExitInRuDirectGetsTheRussianNetworks) {
  signIn();
  runTask(state.select(Selection::endpoint(203)));
  runTask(state.connect());
  ASSERT_TRUE(engine.request());
  EXPECT_FALSE(engine.request()->directCidrs.empty());
  // The list handed to the engine is also stored, and that copy is what the next step depends on.
  EXPECT_EQ(prefs->getStringList("ru_cidrs"), engine.request()->directCidrs);

  // With the service failing, the stored list is returned in place of a fresh one.
  service->setFault({{"endpoint", "ru_cidrs"}, {"status", 500}});
  auto fallback = runTask(state._ruCidrs());
  EXPECT_EQ(fallback, engine.request()->directCidrs);

  // When everything goes through the tunnel there are no direct networks, so the list is neither
  // passed on nor requested.
  auto routing = state.routing();
  routing.mode = RoutingMode::all;
  runTask(state.saveRouting(routing));
  service->clearRequests();
  runTask(state.connect());
  EXPECT_TRUE(engine.request()->directCidrs.empty());
  EXPECT_EQ(requestsTo("/api/client/geo/ru-cidrs"), 0);
}

TEST_F(FlowsTest, SignOutStopsATunnelThatIsUpOrComingUp) {
  for (VpnState reached : {VpnState::connected, VpnState::connecting}) {
    signIn();
    // The outcome sets the status in which the engine's connect ends, so the same steps cover a
    // finished tunnel and one still being set up.
    engine.outcome = VpnStatus{reached, std::nullopt};
    runTask(state.connect());
    // At once, before the status has reached the state's listeners too.
    ASSERT_EQ(engine.status().state, reached);
    // Logout has to stop the tunnel even though the state's own copy of the status may still be
    // older than the engine's.
    runTask(state.logout());
    EXPECT_EQ(engine.status(), kDisconnected) << int(reached);
    EXPECT_FALSE(state.loggedIn());
    settle();
  }
}

// A connect's failure and the last error belong to the session: the next sign-in starts clean.
TEST_F(FlowsTest, SignOutLeavesNoErrorOfTheSessionBehind) {
  signIn();
  engine.outcome = VpnStatus{VpnState::error, "Exception: xray не открыл порт 10808"};
  runTask(state.connect());
  ASSERT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::error; }));
  state.error = "Нет связи с сервером: время вышло";
  runTask(state.logout());
  EXPECT_TRUE(test::runLoopUntil([&] { return state.status == kDisconnected; }));
  EXPECT_EQ(engine.status(), kDisconnected);
  EXPECT_FALSE(state.error);
  signIn();
  EXPECT_EQ(state.status, kDisconnected);
  EXPECT_FALSE(state.error);
}

TEST_F(FlowsTest, SelectWhileConnectedReconnects) {
  signIn();
  runTask(state.connect());
  EXPECT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connected; }));
  settle();
  // The engine's last request changes to exit 302, which shows that a new connect was made and not
  // just a preference stored.
  runTask(state.select(Selection::endpoint(302)));
  EXPECT_EQ(engine.request()->exit().id, 302);
  prefs->setString("selection", "c:1");
  engine.publish(VpnState::connecting);
  // The published status reaches the state through the loop, so the test waits until the state has
  // seen it before selecting again.
  EXPECT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connecting; }));
  runTask(state.select(Selection::endpoint(101)));  // not connected: only stored
  EXPECT_EQ(engine.request()->exit().id, 302);
  EXPECT_EQ(prefs->getString("selection"), "e:101");
}

TEST_F(FlowsTest, ConnectedAndErrorReportCarryTheDiagnosisAndLogs) {
  signIn();
  // The diagnosis is negative although the tunnel comes up, so the report of a successful connect
  // must still carry the level "error".
  engine.diagnosis = {false, "DNS не отвечает", "строка 1\nстрока 2"};
  engine.logs = "===== xray.log =====\nlog line";
  runTask(state.connect());
  settle();
  // A later connect that fails (an exit while connected would be recovered instead).
  engine.publish(VpnState::connecting);
  engine.publish(VpnState::error, "Exception: сбой");
  EXPECT_TRUE(test::runLoopUntil([&] { return service->reports().size() == 2; }));
  settle();
  // Both reports are built at the same time; either may arrive first.
  auto reports = service->reports();
  // Only the failure's message begins with this word. After the swap index 0 is the connected
  // report and index 1 the failed one, whichever came first.
  if (reports[0]["report"]["message"].get<std::string>().starts_with("Ошибка")) {
    std::swap(reports[0], reports[1]);
  }
  EXPECT_EQ(reports[0]["report"]["level"], "error");  // the diagnosis says not ok
  EXPECT_EQ(reports[0]["report"]["message"],
            std::string("Подключено: ") + kDemoTitle + " · DNS не отвечает");
  // The details are the diagnosis text under its own heading followed by the engine's logs, which
  // bring their heading with them.
  EXPECT_EQ(reports[0]["details"],
            "===== Диагностика =====\nстрока 1\nстрока 2\n===== xray.log =====\nlog line");
  EXPECT_EQ(reports[1]["report"]["message"], std::string("Ошибка подключения (") + kDemoTitle +
                                                 "): Exception: сбой · DNS не отвечает");
  EXPECT_EQ(reports[1]["report"]["platform"], "linux");
  EXPECT_EQ(reports[1]["report"]["app_version"], ZOLVO_VERSION);
}

TEST_F(FlowsTest, ReportsNeverCarrySecrets) {
  signIn();
  auto token = *prefs->getString("token");
  std::string uuid = state.profile->servers[0].endpoints[0].str("uuid");
  // The secrets are planted in each part that feeds a report: the diagnosis, the logs and, below,
  // the message itself.
  engine.diagnosis = {true, "ok", "token " + token + " uuid " + uuid};
  engine.logs = "vless://" + uuid + "@host";
  runTask(state._reportDiagnosis("Подключено: " + uuid));
  auto sent = service->reports()[0];
  // The whole report is searched as one text, so a secret in any field would be found, not just in
  // the details.
  auto text = sent.dump();
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find(uuid), std::string::npos);
  // The word before the token is still there, so the text was sent with the secret masked and not
  // simply left out.
  EXPECT_NE(sent["details"].get<std::string>().find("token ***"), std::string::npos);
}

TEST_F(FlowsTest, NothingIsReportedWhileSignedOut) {
  engine.publish(VpnState::connected);
  EXPECT_TRUE(test::runLoopUntil([&] { return state.status.state == VpnState::connected; }));
  settle();
  EXPECT_FALSE(runTask(state.reportUpdateError("x")));
  EXPECT_TRUE(service->reports().empty());
  // A report refused while signed out is not queued either; otherwise a later sign-in would send
  // it.
  EXPECT_FALSE(prefs->getStringList("pending_logs"));
}

TEST_F(FlowsTest, UndeliveredReportsWaitInAQueueOfTen) {
  signIn();
  service->setFault({{"endpoint", "logs"}, {"status", 500}});
  // Twelve failures against a queue of ten: the two oldest, 1 and 2, are dropped, and 3 to 12
  // remain in order.
  for (int i = 1; i <= 12; ++i) EXPECT_FALSE(runTask(state.reportUpdateError(std::to_string(i))));
  auto queued = pendingMessages();
  ASSERT_EQ(queued.size(), 10u);
  EXPECT_EQ(queued.front(), "Обновление не установилось: 3");
  EXPECT_EQ(queued.back(), "Обновление не установилось: 12");
  auto first = Json::parse(prefs->getStringList("pending_logs")->front());
  // An update error has no details, and the field is then present as an empty string.
  EXPECT_EQ(first["details_gz"], "");

  service->clearFaults();
  // The new report goes out directly, and its success triggers the sending of the queue: 1 + 10 =
  // 11 reports, with number 13 in front of the older ones.
  EXPECT_TRUE(runTask(state.reportUpdateError("13")));
  settle();
  auto delivered = service->reports();
  ASSERT_EQ(delivered.size(), 11u);
  EXPECT_EQ(delivered[0]["report"]["message"], "Обновление не установилось: 13");
  EXPECT_EQ(delivered[1]["report"]["message"], "Обновление не установилось: 3");  // oldest first
  EXPECT_EQ(delivered[1]["report"], first);  // resent as first built
  EXPECT_TRUE(pendingMessages().empty());
}

// A program's output may carry a stray byte that is not UTF-8: the report still waits in the
// queue, with the byte replaced as in an upload, and is delivered later.
TEST_F(FlowsTest, AnUndeliveredReportWithAnInvalidByteIsQueuedAndSentLater) {
  signIn();
  service->setFault({{"endpoint", "logs"}, {"status", 500}});
  // The byte 0xFF cannot occur in UTF-8 at all, so it becomes the replacement character U+FFFD.
  EXPECT_FALSE(runTask(state.reportUpdateError("tar: \xff")));
  EXPECT_EQ(pendingMessages(), std::vector<std::string>{"Обновление не установилось: tar: \uFFFD"});
  service->clearFaults();
  EXPECT_TRUE(runTask(state.reportUpdateError("next")));
  settle();
  auto delivered = service->reports();
  ASSERT_EQ(delivered.size(), 2u);
  // Index 1, because the report that succeeded is delivered before the queued one.
  EXPECT_EQ(delivered[1]["report"]["message"], "Обновление не установилось: tar: \uFFFD");
}

TEST_F(FlowsTest, ReportQueuedDuringAFlushIsKept) {
  signIn();
  service->setFault({{"endpoint", "logs"}, {"status", 500}});
  EXPECT_FALSE(runTask(state.reportUpdateError("old")));
  service->clearFaults();
  service->setFault({{"endpoint", "logs"}, {"delay_ms", 200}});
  auto during = [](AppState* s, test::DevService* svc) -> async::Task<void> {
    // The flush is under way when spawn returns, so the entry below is queued in the middle of it.
    // A flush that finally stored only the list it began with would lose that entry.
    async::spawn(s->_flushPendingLogs(), "flush");
    EXPECT_TRUE(s->flushingLogs);
    svc->setFault({{"endpoint", "logs"}, {"status", 500}, {"times", 1}});
    s->_queueLog(Json{{"message", "queued meanwhile"}});
    co_return;
  };
  runTask(during(&state, service));
  EXPECT_TRUE(test::runLoopUntil([&] { return !state.flushingLogs; }));
  auto queued = pendingMessages();
  // Looks for the new entry alone; whether the old one was delivered or is still waiting is left
  // open.
  EXPECT_NE(std::find(queued.begin(), queued.end(), "queued meanwhile"), queued.end());
}

TEST_F(FlowsTest, UpdateCheckRules) {
  prefs->setString("api_url", service->baseUrl());
  // A null checksum and size are accepted. Of the two notes the one with empty text is left out,
  // so the result is a single line for 9.0.0.
  auto offer =
      Json::parse(R"({"update": {"version": "9.0.0", "url": "https://example.invalid/p.deb",
      "sha256": null, "size": null, "notes": [{"version": "9.0.0", "notes": "Новое"}, {"version": "8.5", "notes": ""}]}})");
  service->setData(offer);
  runTask(state.checkUpdate());
  ASSERT_TRUE(state.availableUpdate);
  EXPECT_EQ(state.availableUpdate->version, "9.0.0");
  EXPECT_EQ(state.availableUpdate->notes, "9.0.0: Новое");
  EXPECT_FALSE(state.updateDismissed());
  runTask(state.dismissUpdate());
  EXPECT_TRUE(state.updateDismissed());

  service->setFault({{"endpoint", "update"}, {"drop", true}, {"times", 1}});
  runTask(state.checkUpdate());
  EXPECT_TRUE(state.availableUpdate);  // a failed check changes nothing

  // The dismissal was stored for 9.0.0, so it does not hide the newer version.
  offer["update"]["version"] = "9.1.0";
  offer["update"]["force"] = true;
  service->setData(offer);
  runTask(state.checkUpdate());
  EXPECT_TRUE(state.availableUpdate->force);
  EXPECT_FALSE(state.updateDismissed());
  // A forced offer cannot be dismissed: the call leaves the stored version at 9.0.0.
  runTask(state.dismissUpdate());
  EXPECT_EQ(prefs->getString("skipped_update"), "9.0.0");

  service->setFault({{"endpoint", "update"}, {"status", 404}});
  runTask(state.checkUpdate());
  EXPECT_FALSE(state.availableUpdate);  // a 404 clears the offer
}

TEST_F(FlowsTest, HostileUpdateOffersFailTheCheckWithTheModelsError) {
  const std::string offer = R"({"available": true, "latest": {"version": "2", "url": "u"}})";
  // A million nested arrays would exhaust the stack of a parser that goes one call deeper for each
  // level. The check must end in an ordinary error instead.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // The second body nests 65 arrays inside an object, 66 levels in all. The third has a number
  // beyond the range of a double. The last is cut after 30 characters, right behind "latest": and
  // before its value.
  const std::string bodies[] = {
      deep,
      "{\"available\": true, \"x\": " + std::string(65, '[') + std::string(65, ']') + "}",
      R"({"available": true, "latest": {"version": "2", "url": "u", "size": 1e400}})",
      offer.substr(0, 30),
  };
  for (const std::string& body : bodies) {
    // Shortened, because a failure message would otherwise print two million brackets.
    SCOPED_TRACE(body.substr(0, 70));
    service->setFault(
        {{"endpoint", "update"}, {"body", body}, {"content_type", "application/json"}});
    EXPECT_THROW(runTask(UpdateService::check(service->baseUrl())), FormatError);
  }
  // The same offer uncut passes by the same route, so the errors above come from the bodies and
  // not from the way they are served.
  service->setFault(
      {{"endpoint", "update"}, {"body", offer}, {"content_type", "application/json"}});
  EXPECT_EQ(runTask(UpdateService::check(service->baseUrl()))->version, "2");
}

TEST(UpdateInfo, OfferedSizesOutsideTheIntegersAreUnknown) {
  // Fractions are cut off, so 10.9 gives 10. Negative values and those above 2^63 - 1 become 0,
  // meaning unknown. The largest integer, 9223372036854775807, must come through exactly, which a
  // detour through a double would not allow, since that rounds it to 2^63. The last case is
  // written as a float and does not fit 32 bits.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"10.9", 10},
      {"0", 0},
      {"1e300", 0},
      {"-1e300", 0},
      {"-5", 0},
      {"9223372036854775807", 9223372036854775807},
      {"18446744073709551615", 0},
      {"9.3e18", 0},
      {"4.5e9", 4'500'000'000},
  };
  for (const auto& [size, bytes] : cases) {
    // The size is inserted as JSON text, so the parser itself chooses between integer and floating
    // point, as it does for a real answer.
    auto info = UpdateInfo::fromJson(Json::parse(
        std::string(R"({"latest": {"version": "2", "url": "u", "size": )") + size + "}}"));
    EXPECT_EQ(info.size, bytes) << size;
  }
}

TEST(UpdateInfo, FromJson) {
  auto info = UpdateInfo::fromJson(Json::parse(
      R"({"available": true, "latest": {"version": "2.0", "url": "u", "size": 10.9, "force": true}})"));
  EXPECT_FALSE(info.force);  // only the top-level "force" counts
  EXPECT_EQ(info.size, 10);
  EXPECT_EQ(info.sha256, "");
  // A note's version may be a number and is turned into text, giving "2: a". Notes are joined by
  // an empty line in the order received.
  auto two = UpdateInfo::fromJson(Json::parse(
      R"({"force": true, "latest": {"version": "2", "url": "u"}, "notes": [{"version": 2, "notes": "a"}, {"version": "1", "notes": "b"}]})"));
  EXPECT_TRUE(two.force);
  EXPECT_EQ(two.notes, "2: a\n\n1: b");
  // One defect each: a numeric version of the offer itself, a missing address, an array in place
  // of the offer, an object in place of the notes, and a note that is not an object.
  for (const char* bad : {R"({"latest": {"version": 2, "url": "u"}})",
                          R"({"latest": {"version": "2"}})", R"({"latest": [], "notes": []})",
                          R"({"latest": {"version": "2", "url": "u"}, "notes": {}})",
                          R"({"latest": {"version": "2", "url": "u"}, "notes": [1]})"}) {
    EXPECT_THROW(UpdateInfo::fromJson(Json::parse(bad)), FormatError) << bad;
  }
}
