#include "support/run_program.h"

#include <sys/wait.h>

#include <glib.h>

namespace zolvo::test {

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv) {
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

}  // namespace zolvo::test
