#pragma once

namespace zolvo::test {

// RUN_ALL_TESTS(), and when every test of the executable skipped (none passed, none failed) a
// line that CTest reads to report the executable as skipped rather than passed
// (ZOLVO_EVERYTHING_SKIPPED in tests/CMakeLists.txt).
int runAllTests();

}  // namespace zolvo::test
