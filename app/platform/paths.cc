#include "platform/paths.h"

#include <filesystem>

#include <glib.h>

namespace zolvo::paths {

std::string supportDir() {
  return std::string(g_get_user_data_dir()) + "/" + kAppId;
}

std::string executableDir() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

std::string coresDir() {
  return executableDir() + "/cores";
}

}  // namespace zolvo::paths
