// Downloading a 1 GiB update from the stand-in service: throughput and peak memory of
// UpdateService::download (streamed to disk, hashed on the way), next to `curl -s -o FILE URL`
// followed by `sha256sum FILE`, and by `openssl dgst -sha256 FILE`, for the same package. Also
// the SHA-256 rates of nettle (which the download uses) and OpenSSL's libcrypto in memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <glib.h>
#include <nettle/sha2.h>
#include <openssl/evp.h>

#include "services/update_service.h"
#include "support/dev_service.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "table.h"

using namespace zolvo;
using Clock = std::chrono::steady_clock;

namespace {

// The size of the package file and also the byte count hashed in memory, so megabytesPerSecond()
// holds for both kinds of measurement.
constexpr std::int64_t kPackageBytes = std::int64_t(1) << 30;
constexpr int kRounds = 3;

// Peak resident set size in MiB (ru_maxrss is in KiB).
double peakRssMiB(int who) {
  // ru_maxrss is a high-water mark that never falls, so a difference between two readings shows
  // only growth beyond the earlier peak. With RUSAGE_CHILDREN it is the largest single child
  // waited for, not a sum.
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Decimal megabytes, unlike the MiB of the memory figures: 1 GiB is 1073.7 MB, so 2 s gives about
// 537 MB/s.
double megabytesPerSecond(double seconds) {
  return static_cast<double>(kPackageBytes) / 1e6 / seconds;
}

// A sparse file of the package's size.
void makePackage(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Extending an empty file with ftruncate writes no data blocks; the package reads back as zeros.
  if (fd < 0 || ftruncate(fd, kPackageBytes) != 0)
    throw std::runtime_error("cannot create " + path);
  close(fd);
}

// Runs the program to its end; its standard output.
std::string run(const std::vector<std::string>& argv) {
  std::vector<gchar*> words;
  // The words borrow the strings' storage, so `argv` must stay unchanged until the spawn returns.
  for (const std::string& word : argv) words.push_back(const_cast<gchar*>(word.c_str()));
  words.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Either call failing sets `error`: the first when the program can't be run, the second when it
  // exits with a non-zero status or dies from a signal.
  if (!g_spawn_sync(nullptr, words.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(argv[0] + ": " + message);
  }
  std::string result(out);
  g_free(out);
  return result;
}

// Wall times of one round. The curl time serves both baselines, curl + sha256sum and curl +
// openssl dgst, as both tools hash the same copy.
struct Round {
  double ownSeconds;
  double curlSeconds;
  double sumSeconds;
  double dgstSeconds;
};

// MB/s of hashing 1 GiB from memory in 256 KiB pieces with `update`.
template <class Update>
double hashRate(Update update) {
  // The same buffer is hashed 4096 times (1 GiB / 256 KiB), so no disk or network time enters the
  // rate.
  std::vector<unsigned char> piece(256 * 1024, 0x5a);
  const auto start = Clock::now();
  for (std::int64_t done = 0; done < kPackageBytes; done += piece.size()) update(piece);
  return megabytesPerSecond(secondsSince(start));
}

// Each context is set up before its clock starts and no digest is finalised, so the rates cover
// the update calls alone.
void compareDigests() {
  sha256_ctx nettle;
  sha256_init(&nettle);
  const double nettleRate =
      hashRate([&](const auto& piece) { sha256_update(&nettle, piece.size(), piece.data()); });
  EVP_MD_CTX* openssl = EVP_MD_CTX_new();
  EVP_DigestInit_ex(openssl, EVP_sha256(), nullptr);
  const double opensslRate =
      hashRate([&](const auto& piece) { EVP_DigestUpdate(openssl, piece.data(), piece.size()); });
  EVP_MD_CTX_free(openssl);
  GChecksum* glib = g_checksum_new(G_CHECKSUM_SHA256);
  const double glibRate =
      hashRate([&](const auto& piece) { g_checksum_update(glib, piece.data(), piece.size()); });
  g_checksum_free(glib);
  // The choice, not a goal: nettle is within a tenth of libcrypto and already loaded by the TLS
  // stack, where libcrypto would be one more large library to map.
  bench::note("SHA-256 in memory, nettle (used)", bench::format("%.0f MB/s", nettleRate),
              "libcrypto EVP: " + bench::format("%.0f MB/s", opensslRate) +
                  ", GChecksum: " + bench::format("%.0f MB/s", glibRate));
}

Round runRound(const UpdateInfo& info, const std::string& serviceUrl, const std::string& copy,
               long* progressCalls) {
  Round round{};
  auto start = Clock::now();
  const std::string file = test::runTask(UpdateService::download(
      info, [&](double) { ++*progressCalls; }, serviceUrl));
  round.ownSeconds = secondsSince(start);
  // Deletes everything beside the package too, so this relies on the download having a directory
  // to itself. It runs after the time is taken and so isn't counted.
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());

  start = Clock::now();
  // Without -f, curl exits with 0 even on an HTTP error page; the digest comparison below is what
  // catches a wrong body.
  run({"curl", "-s", "-o", copy, info.url});
  round.curlSeconds = secondsSince(start);
  start = Clock::now();
  const std::string sum = run({"sha256sum", copy});
  round.sumSeconds = secondsSince(start);
  start = Clock::now();
  // -r puts the digest first, as sha256sum does, so one prefix comparison fits both outputs.
  const std::string dgst = run({"openssl", "dgst", "-sha256", "-r", copy});
  round.dgstSeconds = secondsSince(start);
  std::filesystem::remove(copy);
  if (sum.substr(0, info.sha256.size()) != info.sha256 ||
      dgst.substr(0, info.sha256.size()) != info.sha256) {
    throw std::runtime_error("sha256sum or openssl disagrees: " + sum + dgst);
  }
  return round;
}

// Sorts its own copy, leaving the caller's rounds in order. The list must not be empty; {2.1, 1.9,
// 2.4} gives 2.1, and an even count gives the upper of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // Declared before the service, so it is destroyed after it and the package outlasts its server.
  test::TempDir dir;
  const std::string package = dir.file("zolvo-vpn_9.0.0_amd64.deb");
  makePackage(package);
  test::DevService service(
      test::DevService::Json{{"update", {{"version", "9.0.0"}, {"file", package}}}});
  auto info = test::runTask(UpdateService::check(service.baseUrl()));
  if (!info) throw std::runtime_error("no update offered");

  std::printf("update download: 1 GiB package from the stand-in service on loopback, %d rounds\n",
              kRounds);
  // Read after the update check, so what that request needed is already in the baseline and not
  // counted as download growth.
  const double rssBefore = peakRssMiB(RUSAGE_SELF);
  std::vector<double> own;
  std::vector<double> curl;
  std::vector<double> curlDgst;
  for (int i = 0; i < kRounds; ++i) {
    long progressCalls = 0;
    Round round = runRound(*info, service.baseUrl(), dir.file("curl-copy.deb"), &progressCalls);
    std::printf(
        "  round %d: download %.2f s (%ld progress calls); curl %.2f s + sha256sum %.2f s, "
        "+ openssl dgst %.2f s\n",
        i + 1, round.ownSeconds, progressCalls, round.curlSeconds, round.sumSeconds,
        round.dgstSeconds);
    own.push_back(round.ownSeconds);
    // Summed per round before the median is taken, so each total comes from steps that ran
    // together.
    curl.push_back(round.curlSeconds + round.sumSeconds);
    curlDgst.push_back(round.curlSeconds + round.dgstSeconds);
  }
  std::printf("  median UpdateService::download:  %6.2f s  %7.1f MB/s\n", median(own),
              megabytesPerSecond(median(own)));
  std::printf("  median curl -s -o + sha256sum:   %6.2f s  %7.1f MB/s\n", median(curl),
              megabytesPerSecond(median(curl)));
  std::printf("  median curl -s -o + openssl dgst: %6.2f s  %7.1f MB/s\n", median(curlDgst),
              megabytesPerSecond(median(curlDgst)));
  const double rssAfter = peakRssMiB(RUSAGE_SELF);
  std::printf("  peak RSS of this process: %.1f MiB before the downloads, %.1f MiB after\n",
              rssBefore, rssAfter);
  std::printf("  peak RSS of the largest of curl, sha256sum and openssl: %.1f MiB\n",
              peakRssMiB(RUSAGE_CHILDREN));

  const auto rate = [](double s) { return bench::format("%.0f MB/s", megabytesPerSecond(s)); };
  // The byte count is the same on both sides, so baseline time over own time is the throughput
  // ratio: 2.4 s against 2.0 s gives 1.20×, which meets the goal of 1.0.
  bench::row("1 GiB update download + SHA-256, throughput", rate(median(own)),
             "curl -o + sha256sum: " + rate(median(curl)), median(curl) / median(own), 1.0, true);
  // A goal of 0.7 lets the download take up to about 1.43 times as long as curl with openssl.
  bench::row("1 GiB update download + SHA-256, throughput", rate(median(own)),
             "curl -o + openssl dgst: " + rate(median(curlDgst)), median(curlDgst) / median(own),
             0.7, true);
  // Dividing by the limit makes the ratio the share of it used: 4 MiB of growth gives 0.25×.
  bench::row("peak RSS growth over the 1 GiB downloads",
             bench::format("%.1f MiB", rssAfter - rssBefore), "limit: 16 MiB",
             (rssAfter - rssBefore) / 16, 1.0, false);
  // Runs after the last memory reading, so its buffers stay out of the RSS figures.
  compareDigests();
  return 0;
}
