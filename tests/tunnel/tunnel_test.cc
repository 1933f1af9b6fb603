#include "tunnel_test.h"

#include <unistd.h>

#include <gio/gio.h>
#include <glib.h>

#include <sstream>

#include "async/http.h"
#include "support/run_all_tests.h"
#include "support/run_task.h"

namespace zolvo::tunnel {

namespace {

using namespace std::chrono_literals;

// Set when this process is the copy that runs inside the client namespace.
std::string gWorldFile;

// This very program, also when a build in the same tree has replaced its file meanwhile.
std::string _selfPath() {
  return "/proc/" + std::to_string(getpid()) + "/exe";
}

}  // namespace

void TunnelTest::SetUp() {
  if (!gWorldFile.empty()) {
    _world = World::fromJson(Json::parse(readText(gWorldFile)));
    // The lab's authority stands for the public ones: Xray reads it from SSL_CERT_FILE (see
    // xray_shim.cc), the engine's probes and the tests' requests from GIO's default store.
    g_setenv("SSL_CERT_FILE", _world.caFile.c_str(), TRUE);
    GError* error = nullptr;
    GTlsDatabase* authority = g_tls_file_database_new(_world.caFile.c_str(), &error);
    ASSERT_TRUE(authority) << error->message;
    g_tls_backend_set_default_database(g_tls_backend_get_default(), authority);
    g_object_unref(authority);
    _support = std::make_unique<test::TempDir>();
    return;
  }
  if (const std::string reason = labUnavailableReason(labOptions()); !reason.empty())
    GTEST_SKIP() << reason;
  _lab = std::make_unique<Lab>(labOptions());
  _world = _lab->world();
}

void TunnelTest::TearDown() {
  if (!_lab) return;
  _lab.reset();
  const std::string namespaces = check({"ip", "netns", "list"});
  for (const std::string& ns : {_world.clientNs, _world.serverNs}) {
    EXPECT_EQ(namespaces.find(ns), std::string::npos) << ns << " stayed";
  }
}

void TunnelTest::inClient(const std::function<void()>& body) {
  if (!gWorldFile.empty()) {
    body();
    return;
  }
  runInClient();
}

void TunnelTest::runInClient(const std::string& program) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string rules = _lab->clientRules();
  const int code = runInheritingOutput(
      {"ip", "netns", "exec", _world.clientNs, program.empty() ? _selfPath() : program,
       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
       std::string(kWorldFlag) + _lab->worldFile()});
  EXPECT_EQ(code, 0) << "the part inside the client namespace failed";
  EXPECT_EQ(_lab->clientPids(), std::vector<int>{}) << "processes left in the client namespace";
  EXPECT_EQ(_lab->clientTunInterfaces(), "") << "a TUN interface stayed";
  EXPECT_EQ(_lab->clientRules(), rules) << "routing rules stayed";
}

std::unique_ptr<DesktopVpnEngine> TunnelTest::makeEngine(std::string coresDir) {
  return std::make_unique<DesktopVpnEngine>(
      _support->file("support"), coresDir.empty() ? _world.coresDir : coresDir,
      ProbeTargets{.probeHost = "localhost",
                   .connectivityUrl = _world.url("/generate_204"),
                   .ipEchoUrl = _world.url("/ip")});
}

StatusLog::StatusLog(DesktopVpnEngine& engine)
    : _subscription(
          engine.statusStream().listen([this](const VpnStatus& s) { _seen.push_back(s); })) {}

bool StatusLog::waitFor(VpnState state, std::chrono::seconds limit) {
  auto arrived = [&] {
    for (const VpnStatus& status : _seen) {
      if (status.state == state) return true;
    }
    return false;
  };
  return test::runLoopUntil(arrived, limit);
}

std::vector<VpnState> StatusLog::states() const {
  std::vector<VpnState> states;
  for (const VpnStatus& status : _seen) states.push_back(status.state);
  return states;
}

ConnectRequest route(std::vector<EndpointConfig> hops, RoutingMode mode) {
  ConnectRequest request;
  request.hops = std::move(hops);
  request.routing.mode = mode;
  return request;
}

std::optional<std::string> fetchDirect(const std::string& url, std::string* failure) {
  auto fetch = [](std::string target, std::string* why) -> async::Task<std::optional<std::string>> {
    async::HttpRequest request;
    request.url = std::move(target);
    request.client.proxy = "direct://";
    try {
      auto reply = co_await async::httpFetch(std::move(request), 15s);
      co_return reply.body;
    } catch (const std::exception& e) {
      if (why != nullptr) *why = e.what();
    }
    co_return std::nullopt;
  };
  return test::runTask(fetch(url, failure));
}

void expectThroughTheServer(const World& world) {
  std::string failure;
  auto seen = fetchDirect(world.url("/ip"), &failure);
  ASSERT_TRUE(seen) << "no answer through the TUN: " << failure;
  EXPECT_TRUE(*seen == world.hostAddress || *seen == world.serverAddress) << *seen;
}

Json labServiceData(const World& world) {
  Json server = {{"id", 1},
                 {"name", kLabServerName},
                 {"country_code", "NL"},
                 {"endpoints", Json::array({world.reality().object()})}};
  Json profile = {{"user",
                   {{"username", kLabLogin},
                    {"active", true},
                    {"expires_at", "2099-12-31T23:59:59Z"},
                    {"traffic_used_bytes", 0},
                    {"traffic_limit_bytes", 107374182400}}},
                  {"plan", {{"name", "Лабораторный"}, {"allow_custom_routing", true}}},
                  {"servers", Json::array({server})},
                  {"chains", Json::array()},
                  {"routing", {{"mode", "all"}}}};
  Json account = {{"login", kLabLogin}, {"password", kLabPassword}, {"profile", profile}};
  return {{"accounts", Json::array({account})}, {"update", nullptr}};
}

std::string explain(DesktopVpnEngine& engine) {
  return engine.status().message.value_or("") + "\n" + test::runTask(engine.collectLogs());
}

bool serverAccepted(const World& world, const std::string& target, const std::string& inbound,
                    const std::string& source) {
  // "... from [tcp:]SOURCE:PORT accepted TARGET [INBOUND -> OUTBOUND]"
  std::istringstream lines(readText(world.serverAccessLog));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" accepted " + target + " [" + inbound + " ") == std::string::npos) continue;
    if (source.empty() || line.find("from " + source + ":") != std::string::npos ||
        line.find("from tcp:" + source + ":") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::chrono::milliseconds timedConnect(DesktopVpnEngine& engine, ConnectRequest request) {
  const auto start = std::chrono::steady_clock::now();
  test::runTask(engine.connect(std::move(request)));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace zolvo::tunnel

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(zolvo::tunnel::kWorldFlag)) {
      zolvo::tunnel::gWorldFile = std::string(arg.substr(zolvo::tunnel::kWorldFlag.size()));
    }
  }
  return zolvo::test::runAllTests();
}
