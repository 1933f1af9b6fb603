#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zolvo::test {

// The whole file, or an empty text when it cannot be read.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& contents, int mode = 0644) {
  std::ofstream(path, std::ios::binary) << contents;
  std::filesystem::permissions(path, std::filesystem::perms(mode));
}

}  // namespace zolvo::test
