#pragma once

// ZOLVO_BENCH_BEFORE names an older build to measure in the same rounds as this one, for a
// before/after table from one run: the folder of its release preset (build/release, with the
// bundle and the benchmarks built there) or the bundle in it (build/release/bundle).

#include <optional>
#include <string>

#include <glib.h>

namespace zolvo::bench {

struct Before {
  std::string named;   // as given, for the table
  std::string bundle;  // the folder of its launcher
  std::string build;   // the build folder: bench/ holds its benchmarks
};

// Whether `path` is a program (a build folder holds folders of the same names).
inline bool isProgram(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR) &&
         g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE);
}

inline std::optional<Before> before() {
  const char* named = g_getenv("ZOLVO_BENCH_BEFORE");
  if (named == nullptr || *named == '\0') return std::nullopt;
  const std::string folder = named;
  if (isProgram(folder + "/launcher")) return Before{folder, folder, folder + "/.."};
  return Before{folder, folder + "/bundle", folder};
}

// The older build's benchmark `name`, when it has one.
inline std::optional<std::string> beforeBenchmark(const std::string& name) {
  const auto older = before();
  if (!older) return std::nullopt;
  const std::string program = older->build + "/bench/" + name;
  if (!isProgram(program)) return std::nullopt;
  return program;
}

}  // namespace zolvo::bench
