#include "platform/paths.h"

#include <glib.h>

#include "async/file.h"

namespace zolvo::paths {

std::string supportDir() {
  return std::string(g_get_user_data_dir()) + "/" + kAppId;
}

std::string coresDir() {
  return async::executableDir() + "/cores";
}

}  // namespace zolvo::paths
