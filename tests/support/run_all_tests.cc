#include "support/run_all_tests.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zolvo::test {

int runAllTests() {
  const int status = RUN_ALL_TESTS();
  const auto* tests = testing::UnitTest::GetInstance();
  if (tests->successful_test_count() == 0 && tests->failed_test_count() == 0 &&
      tests->skipped_test_count() > 0) {
    std::printf("%s\n", ZOLVO_EVERYTHING_SKIPPED);
    std::fflush(stdout);
  }
  return status;
}

}  // namespace zolvo::test
