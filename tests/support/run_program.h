#pragma once

// Runs outside programs from a test without the loop: argument vectors only, no shell.

#include <string>
#include <vector>

namespace zolvo::test {

struct ProgramResult {
  bool exitedNormally = false;
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

// Runs `argv` to its end with `extraEnv` ("NAME=value") added to the environment.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {});

}  // namespace zolvo::test
