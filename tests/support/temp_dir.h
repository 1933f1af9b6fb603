#pragma once

#include <filesystem>
#include <string>

#include <glib.h>

namespace zolvo::test {

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zolvo-test-XXXXXX").string();
    _path = g_mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

  // Writes `content` to the file `name` with `mode`; answers its path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const {
    std::string path = file(name);
    g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                             G_FILE_SET_CONTENTS_NONE, mode, nullptr);
    return path;
  }

 private:
  std::string _path;
};

}  // namespace zolvo::test
