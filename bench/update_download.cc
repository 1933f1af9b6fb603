// Downloading a 1 GiB update from the stand-in service: throughput and peak memory of
// UpdateService::download (streamed to disk, hashed on the way), next to `curl -s -o FILE URL`
// followed by `sha256sum FILE` for the same package.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <glib.h>

#include "services/update_service.h"
#include "support/dev_service.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace zolvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kPackageBytes = std::int64_t(1) << 30;

// Peak resident set size in MiB (ru_maxrss is in KiB).
double peakRssMiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double megabytesPerSecond(double seconds) {
  return static_cast<double>(kPackageBytes) / 1e6 / seconds;
}

// A sparse file of the package's size.
void makePackage(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, kPackageBytes) != 0)
    throw std::runtime_error("cannot create " + path);
  close(fd);
}

// Runs the program to its end; its standard output.
std::string run(const std::vector<std::string>& argv) {
  std::vector<gchar*> words;
  for (const std::string& word : argv) words.push_back(const_cast<gchar*>(word.c_str()));
  words.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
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

}  // namespace

int main() {
  test::TempDir dir;
  const std::string package = dir.file("zolvo-vpn_9.0.0_amd64.deb");
  makePackage(package);
  test::DevService service(
      test::DevService::Json{{"update", {{"version", "9.0.0"}, {"file", package}}}});
  auto info = test::runTask(UpdateService::check(service.baseUrl()));
  if (!info) throw std::runtime_error("no update offered");

  const double rssBefore = peakRssMiB(RUSAGE_SELF);
  long progressCalls = 0;
  auto start = Clock::now();
  const std::string file = test::runTask(UpdateService::download(
      *info, [&](double) { ++progressCalls; }, service.baseUrl()));
  const double ownSeconds = secondsSince(start);
  const double rssAfter = peakRssMiB(RUSAGE_SELF);
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());

  const std::string copy = dir.file("curl-copy.deb");
  start = Clock::now();
  run({"curl", "-s", "-o", copy, info->url});
  const double curlSeconds = secondsSince(start);
  start = Clock::now();
  const std::string sum = run({"sha256sum", copy});
  const double sumSeconds = secondsSince(start);
  if (sum.substr(0, info->sha256.size()) != info->sha256) {
    throw std::runtime_error("sha256sum disagrees: " + sum);
  }
  const double childRss = peakRssMiB(RUSAGE_CHILDREN);

  std::printf("update download, 1 GiB package from the stand-in service on loopback\n");
  std::printf("  UpdateService::download: %6.2f s  %7.1f MB/s  (%ld progress calls)\n", ownSeconds,
              megabytesPerSecond(ownSeconds), progressCalls);
  std::printf("    peak RSS of this process: %.1f MiB before, %.1f MiB after\n", rssBefore,
              rssAfter);
  std::printf("  curl -s -o + sha256sum:   %6.2f s  %7.1f MB/s  (curl %.2f s, sha256sum %.2f s)\n",
              curlSeconds + sumSeconds, megabytesPerSecond(curlSeconds + sumSeconds), curlSeconds,
              sumSeconds);
  std::printf("    peak RSS of the largest of curl and sha256sum: %.1f MiB\n", childRss);
  return 0;
}
