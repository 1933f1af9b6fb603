#pragma once

// One row of the benchmark table: our figure, its baseline from the same run, their ratio and
// the goal. Printed at once, and appended to the file named by ZOLVO_BENCH_TABLE, from which
// `./dev bench` prints one table after every benchmark has run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zolvo::bench {

// `higherIsBetter`: the goal is a ratio of at least `goal` (throughput); otherwise at most.
// A goal not met says by how much, and `why` when given.
inline void row(const std::string& figure, const std::string& ours, const std::string& baseline,
                double ratio, double goal, bool higherIsBetter, const std::string& why = "") {
  const bool met = higherIsBetter ? ratio >= goal : ratio <= goal;
  std::string verdict = "met";
  if (!met) {
    char by[64];
    std::snprintf(by, sizeof by, "NOT met: %.2f× the goal", ratio / goal);
    verdict = by;
    if (!why.empty()) verdict += "; " + why;
  }
  char line[2048];
  std::snprintf(line, sizeof line, "| %s | %s | %s | %.2f× | %s %.2f× | %s |\n", figure.c_str(),
                ours.c_str(), baseline.c_str(), ratio, higherIsBetter ? "≥" : "≤", goal,
                verdict.c_str());
  std::fputs(line, stdout);
  if (const char* table = std::getenv("ZOLVO_BENCH_TABLE")) {
    if (FILE* file = std::fopen(table, "a")) {
      std::fputs(line, file);
      std::fclose(file);
    }
  }
}

// A figure reported without a goal of its own here.
inline void note(const std::string& figure, const std::string& ours, const std::string& baseline) {
  const std::string line = "| " + figure + " | " + ours + " | " + baseline + " | — | — | |\n";
  std::fputs(line.c_str(), stdout);
  if (const char* table = std::getenv("ZOLVO_BENCH_TABLE")) {
    if (FILE* file = std::fopen(table, "a")) {
      std::fputs(line.c_str(), file);
      std::fclose(file);
    }
  }
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace zolvo::bench
