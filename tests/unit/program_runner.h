#pragma once

// Runs outside programs for the configuration tests: argument vectors only, no shell.

#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

namespace zolvo::test {

struct ProgramResult {
  bool exitedNormally = false;
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

// Runs `argv` to its end with `extraEnv` ("NAME=value") added to the environment.
inline ProgramResult runProgram(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  gchar** env = g_get_environ();
  for (const std::string& entry : extraEnv) {
    std::string name = entry.substr(0, entry.find('='));
    env = g_environ_setenv(env, name.c_str(), entry.c_str() + name.size() + 1, TRUE);
  }
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ProgramResult result;
  if (g_spawn_sync(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                   &status, &error)) {
    result.exitedNormally = WIFEXITED(status);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = std::string(out) + err;
  } else {
    result.output = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return result;
}

// A directory for one test, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    gchar* made = g_dir_make_tmp("zolvo-config-XXXXXX", nullptr);
    _path = made != nullptr ? made : "";
    g_free(made);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (_path.empty()) return;
    GDir* dir = g_dir_open(_path.c_str(), 0, nullptr);
    if (dir != nullptr) {
      while (const gchar* name = g_dir_read_name(dir)) g_remove((_path + "/" + name).c_str());
      g_dir_close(dir);
    }
    g_rmdir(_path.c_str());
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
