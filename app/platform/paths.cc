#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <glib.h>

#include "async/file.h"
#include "async/gio.h"

namespace zolvo::paths {

std::string supportDir() {
  return std::string(g_get_user_data_dir()) + "/" + kAppId;
}

std::string coresDir() {
  return async::executableDir() + "/cores";
}

void ensurePrivateDirectory(const std::string& dir) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    const int code = errno;
    throw async::GioError(g_error_new(G_FILE_ERROR, g_file_error_from_errno(code), "%s: %s",
                                      dir.c_str(), g_strerror(code)));
  }
  // A link in its place leads elsewhere: what it points to is left as it is.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status {};
  if (fstat(fd, &status) == 0 && status.st_uid == geteuid() && (status.st_mode & 077) != 0) {
    fchmod(fd, 0700);
  }
  close(fd);
}

}  // namespace zolvo::paths
