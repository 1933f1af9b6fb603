// The main() of the test executables.
#include <gtest/gtest.h>

#include "support/run_all_tests.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return zolvo::test::runAllTests();
}
