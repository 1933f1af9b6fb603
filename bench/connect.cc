// The connect path in the tunnel lab: from connect() to "connected" over a VLESS Reality route
// to the lab's Xray server, with the engine starting the real Xray and sing-box in the client
// namespace, against the readiness floor measured in the same rounds: how long Xray took from
// its start to listen on the SOCKS port, sing-box from its start until its TUN link, addresses,
// routes and rules were all there (rtnetlink), and the two probes when run again on the open
// tunnel. The floor is the sum of these waits.
//
// Each round runs in a fresh copy of this program inside the client namespace; with
// ZOLVO_BENCH_BEFORE (before.h) an older build's copy runs in the same lab after each of ours.
// Needs root for the lab's namespaces; without it the rows say so.
#include <net/if.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "before.h"
#include "core/singbox_config.h"
#include "readiness_watch.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "table.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {

namespace {

using bench::Clock;
using bench::NetEvent;

constexpr int kRounds = 12;
// Where the copy in the client namespace appends its round, one JSON object a line.
constexpr const char* kRoundsFile = "ZOLVO_BENCH_CONNECT_ROUNDS";
constexpr const char* kFigure = "press → Подключено, VLESS Reality in the tunnel lab";

// What the engine's own sing-box document names: the SOCKS entry it sends to, and the TUN's
// addresses (without prefix lengths).
struct Expected {
  std::uint16_t socksPort = 10808;
  std::vector<std::string> tunAddresses;
};

Expected expected(const std::string& interfaceName) {
  const Json document = singboxConfig(interfaceName);
  Expected result;
  for (const Json& outbound : document.value("outbounds", Json::array())) {
    if (outbound.value("type", "") == "socks") result.socksPort = outbound.value("server_port", 0);
  }
  for (const Json& inbound : document.value("inbounds", Json::array())) {
    if (inbound.value("type", "") != "tun") continue;
    for (const Json& address : inbound.value("address", Json::array())) {
      const std::string text = address.get<std::string>();
      result.tunAddresses.push_back(text.substr(0, text.find('/')));
    }
  }
  return result;
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Json since(Clock::time_point press, std::optional<Clock::time_point> at) {
  return at ? Json(msBetween(press, *at)) : Json(nullptr);
}

// The moments sing-box's TUN was complete, from the notifications up to `connected`.
struct TunReady {
  std::optional<Clock::time_point> up, addresses, routes, rules;
  std::vector<std::string> missing;
};

TunReady tunReady(const bench::ReadinessWatch& watch, const std::string& name,
                  const std::vector<std::string>& addresses, Clock::time_point started,
                  Clock::time_point connected) {
  TunReady ready;
  int tun = 0;
  for (const NetEvent& event : watch.events()) {
    if (event.kind == NetEvent::Kind::link && !event.removed && event.name == name &&
        event.at <= connected)
      tun = event.ifindex;
  }
  auto later = [](std::optional<Clock::time_point>& moment, Clock::time_point at) {
    if (!moment || *moment < at) moment = at;
  };
  for (const std::string& address : addresses) {
    std::optional<Clock::time_point> seen;
    for (const NetEvent& event : watch.events()) {
      if (event.kind == NetEvent::Kind::address && !event.removed && event.ifindex == tun &&
          event.address == address && !seen)
        seen = event.at;
    }
    if (seen) {
      later(ready.addresses, *seen);
    } else {
      ready.missing.push_back(address);
    }
  }
  for (const NetEvent& event : watch.events()) {
    if (event.removed || event.at < started || event.at > connected) continue;
    if (event.kind == NetEvent::Kind::link && event.ifindex == tun && (event.flags & IFF_UP) &&
        !ready.up)
      ready.up = event.at;
    if (event.kind == NetEvent::Kind::route && event.ifindex == tun) later(ready.routes, event.at);
    if (event.kind == NetEvent::Kind::rule) later(ready.rules, event.at);
  }
  return ready;
}

std::optional<double> field(const Json& round, const char* name) {
  if (!round.contains(name) || !round[name].is_number()) return std::nullopt;
  return round[name].get<double>();
}

// A round's waits, in ms: what the floor is made of and where the rest went.
struct Waits {
  double connected = 0;
  double beforeXray = 0, xray = 0, toSingbox = 0, singbox = 0, afterTun = 0, probes = 0;
  double floor() const { return xray + singbox + probes; }
};

std::optional<Waits> waits(const Json& round) {
  const auto connected = field(round, "connected"), xrayStarted = field(round, "xray_started"),
             xrayListening = field(round, "xray_listening"),
             singboxStarted = field(round, "singbox_started"), probes = field(round, "probes");
  std::optional<double> tun;
  for (const char* part : {"tun_up", "tun_addresses", "tun_routes", "tun_rules"}) {
    if (const auto at = field(round, part)) tun = std::max(tun.value_or(0), *at);
  }
  if (!connected || !xrayStarted || !xrayListening || !singboxStarted || !probes || !tun)
    return std::nullopt;
  return Waits{.connected = *connected,
               .beforeXray = *xrayStarted,
               .xray = *xrayListening - *xrayStarted,
               .toSingbox = *singboxStarted - *xrayListening,
               .singbox = *tun - *singboxStarted,
               .afterTun = *connected - *tun,
               .probes = *probes};
}

std::vector<Json> readRounds(const std::string& path) {
  std::vector<Json> rounds;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) rounds.push_back(Json::parse(line));
  }
  return rounds;
}

std::string ms(double value) {
  return bench::format("%.0f ms", value);
}

// The medians of a set of rounds.
struct Summary {
  std::size_t rounds = 0;
  double connected = 0, fastest = 0, slowest = 0, floor = 0;
  Waits steps;  // each the median of its own
};

std::optional<Summary> summarize(const std::vector<Json>& rounds) {
  std::vector<Waits> complete;
  for (const Json& round : rounds) {
    if (auto w = waits(round)) complete.push_back(*w);
  }
  if (complete.empty()) return std::nullopt;
  auto median = [&](auto of) {
    std::vector<double> values;
    for (const Waits& w : complete) values.push_back(of(w));
    return bench::median(values);
  };
  auto step = [&](double Waits::*part) { return median([&](const Waits& w) { return w.*part; }); };
  Summary summary{.rounds = complete.size(),
                  .connected = step(&Waits::connected),
                  .fastest = complete.front().connected,
                  .slowest = complete.front().connected,
                  .floor = median([](const Waits& w) { return w.floor(); }),
                  .steps = {}};
  for (const Waits& w : complete) {
    summary.fastest = std::min(summary.fastest, w.connected);
    summary.slowest = std::max(summary.slowest, w.connected);
  }
  for (double Waits::*part : {&Waits::beforeXray, &Waits::xray, &Waits::toSingbox, &Waits::singbox,
                              &Waits::afterTun, &Waits::probes})
    summary.steps.*part = step(part);
  return summary;
}

// Rounds of one build: "" for this one, " — before: …" for the older one.
using Rounds = std::pair<std::string, std::vector<Json>>;

// Each row of this build, followed by the same of the older build when there is one.
void rows(const std::vector<Rounds>& builds) {
  std::vector<std::pair<std::string, Summary>> summaries;
  for (const auto& [label, rounds] : builds) {
    if (auto summary = summarize(rounds)) {
      summaries.emplace_back(label, *summary);
    } else {
      bench::note(kFigure + label, "no figures",
                  rounds.empty() ? "no round wrote any (a build older than this measurement?)"
                                 : "the rounds saw not every step (see the output above)");
    }
  }
  auto each = [&](const std::function<void(const std::string&, const Summary&)>& row) {
    for (const auto& [label, summary] : summaries) row(label, summary);
  };
  auto of = [](const Summary& s) { return " (median of " + std::to_string(s.rounds) + ")"; };
  each([&](const std::string& label, const Summary& s) {
    bench::note("connect → connected, VLESS Reality in the tunnel lab" + of(s) + label,
                ms(s.connected), "fastest " + ms(s.fastest) + ", slowest " + ms(s.slowest));
  });
  each([&](const std::string& label, const Summary& s) {
    bench::row(kFigure + of(s) + " against the readiness floor" + label, ms(s.connected),
               "floor " + ms(s.floor) + ": Xray's port " + ms(s.steps.xray) + " + sing-box's TUN " +
                   ms(s.steps.singbox) + " + the two probes " + ms(s.steps.probes),
               s.connected / s.floor, 3.5, false);
  });
  each([&](const std::string& label, const Summary& s) {
    bench::row(kFigure + of(s) + label, ms(s.connected), "goal 300 ms", s.connected / 300, 1.0,
               false);
  });
  each([&](const std::string& label, const Summary& s) {
    bench::row(kFigure + of(s) + ", moonshot" + label, ms(s.connected), "goal 150 ms",
               s.connected / 150, 1.0, false);
  });
  each([&](const std::string& label, const Summary& s) {
    bench::note("  where the time goes" + label,
                "before Xray " + ms(s.steps.beforeXray) + ", Xray " + ms(s.steps.xray) +
                    ", on to sing-box " + ms(s.steps.toSingbox) + ", sing-box " +
                    ms(s.steps.singbox) + ", TUN ready → Подключено " + ms(s.steps.afterTun),
                ms(s.connected - s.floor) +
                    " beyond the floor: the engine's own work and its waits (medians of each "
                    "step, the probes inside the last)");
  });
}

class ConnectPath : public TunnelTest {
 protected:
  void SetUp() override {
    const std::string reason = labUnavailableReason(labOptions());
    if (!reason.empty()) bench::note(kFigure, "skipped", reason);
    TunnelTest::SetUp();
  }

  // One round inside the client namespace; its figures in ms after the press.
  Json measure() {
    auto engine = makeEngine();
    const Expected wanted = expected(engine->interfaceName());
    bench::ReadinessWatch watch(wanted.socksPort);
    std::optional<Clock::time_point> connected;
    auto subscription = engine->statusStream().listen([&](const VpnStatus& status) {
      if (status.state == VpnState::connected && !connected) connected = Clock::now();
    });
    const Clock::time_point press = Clock::now();
    test::runTask(engine->connect(route({world().reality()})));
    test::runLoopUntil([&] { return connected.has_value(); });
    EXPECT_TRUE(connected) << explain(*engine);
    Json round = {{"connected", since(press, connected)}};
    if (connected) {
      const auto xray = engine->xrayProcess();
      const auto singbox = engine->singboxProcess();
      const Clock::time_point checking = Clock::now();
      test::runTask(engine->checkConnection());
      round["probes"] = msBetween(checking, Clock::now());
      watch.stop();
      const auto singboxStarted = singbox ? watch.childSeen(singbox->pid()) : std::nullopt;
      round["xray_started"] = since(press, xray ? watch.childSeen(xray->pid()) : std::nullopt);
      round["xray_listening"] = since(press, watch.listening());
      round["singbox_started"] = since(press, singboxStarted);
      const TunReady tun = tunReady(watch, engine->interfaceName(), wanted.tunAddresses,
                                    singboxStarted.value_or(press), *connected);
      round["tun_up"] = since(press, tun.up);
      round["tun_addresses"] = since(press, tun.addresses);
      round["tun_routes"] = since(press, tun.routes);
      round["tun_rules"] = since(press, tun.rules);
      if (!tun.missing.empty()) round["tun_addresses_missing"] = tun.missing;
    }
    watch.stop();
    test::runTask(engine->disconnect());
    return round;
  }
};

TEST_F(ConnectPath, RealityRoute) {
  if (insideClient()) {
    const Json round = measure();
    std::printf("  round: %s\n", round.dump().c_str());
    if (const char* file = std::getenv(kRoundsFile)) {
      std::ofstream(file, std::ios::app) << round.dump() << "\n";
    }
    return;
  }
  test::TempDir dir;
  const std::string oursFile = dir.file("ours.jsonl"), beforeFile = dir.file("before.jsonl");
  const auto older = bench::before();
  const auto olderProgram = bench::beforeBenchmark("bench_connect");
  for (int i = 0; i < kRounds; ++i) {
    g_setenv(kRoundsFile, oursFile.c_str(), TRUE);
    runInClient();
    if (olderProgram) {
      g_setenv(kRoundsFile, beforeFile.c_str(), TRUE);
      runInClient(*olderProgram);
    }
  }
  g_unsetenv(kRoundsFile);
  std::vector<Rounds> builds = {{"", readRounds(oursFile)}};
  if (olderProgram) builds.emplace_back(" — before: " + older->named, readRounds(beforeFile));
  rows(builds);
  if (older && !olderProgram) {
    bench::note(kFigure + std::string(" — before: ") + older->named, "not measured",
                "no bench/bench_connect in " + older->build);
  }
}

}  // namespace

}  // namespace zolvo::tunnel
