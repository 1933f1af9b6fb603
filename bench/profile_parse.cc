// Reading a profile answer of one server with many endpoints, as the window's loop does at every
// refresh: from its text (with the depth limit) to the profile record, next to the JSON library's
// own parse of the same text into a tree. Best of a few rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "models/profile.h"
#include "table.h"

using namespace zolvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;
constexpr int kLargest = 100'000;

double secondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

std::string profileText(int endpoints) {
  Json list = Json::array();
  for (int i = 0; i < endpoints; ++i) {
    list.push_back({{"id", i},
                    {"protocol", "vless_reality"},
                    {"name", "Точка " + std::to_string(i)},
                    {"address", "198.51.100." + std::to_string(i % 250)},
                    {"port", 443},
                    {"uuid", "5783a3e7-e373-51cd-8642-c83782b807c5"},
                    {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                    {"short_id", "0123abcd"},
                    {"sni", "www.example.com"}});
  }
  Json profile = {
      {"user",
       {{"username", "u"},
        {"active", true},
        {"expires_at", "2030-01-01T00:00:00Z"},
        {"traffic_used_bytes", 0},
        {"traffic_limit_bytes", 0}}},
      {"plan", {{"name", "План"}}},
      {"servers", Json::array({{{"id", 1}, {"name", "Сервер"}, {"endpoints", list}}})},
      {"chains", Json::array()},
      {"routing", Json::object()},
  };
  return profile.dump();
}

}  // namespace

int main() {
  for (int endpoints : {1'000, 16'000, kLargest}) {
    const std::string text = profileText(endpoints);
    double best = 1e9, bestPlain = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      Profile profile = Profile::fromText(text, "профиль");
      const auto end = Clock::now();
      if (profile.servers.front().endpoints.size() != static_cast<std::size_t>(endpoints)) return 1;
      const auto plainStart = Clock::now();
      Json plain = Json::parse(text);  // the library alone, with no depth limit and no record
      const auto plainEnd = Clock::now();
      best = std::min(best, secondsBetween(start, end));
      bestPlain = std::min(bestPlain, secondsBetween(plainStart, plainEnd));
    }
    std::printf("profile with %6d endpoints (%5.1f MB): %.3f s (library's tree alone %.3f s)\n",
                endpoints, static_cast<double>(text.size()) / 1e6, best, bestPlain);
    if (endpoints == kLargest) {
      bench::row("reading a 100 000-endpoint profile", bench::format("%.2f s", best), "budget: 1 s",
                 best / 1.0, 0.5, false);
      bench::row("  against the JSON library's tree of its text", bench::format("%.2f s", best),
                 "library alone: " + bench::format("%.2f s", bestPlain), best / bestPlain, 1.0,
                 false);
    }
  }
  return 0;
}
