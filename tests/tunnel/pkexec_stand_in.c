// Stands in for polkit's pkexec where no polkit runs, for a client that runs as an ordinary
// user: installed set-user-ID root and bound over pkexec inside the test's own mount namespace
// only. It keeps pkexec's contract: it runs the program as the superuser in its own place (the
// same process), or ends with 126 (the password dialog dismissed) or 127 (no authentication
// agent), as ZOLVO_PKEXEC_REFUSAL asks. ZOLVO_PKEXEC_DIALOG names a file that the password
// dialog waits for, as root already. Only OpenVPN is run.

#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* refusal = getenv("ZOLVO_PKEXEC_REFUSAL");
  if (refusal && (strcmp(refusal, "126") == 0 || strcmp(refusal, "127") == 0)) {
    return atoi(refusal);
  }
  if (argc < 2 ||
      (strcmp(argv[1], "/usr/sbin/openvpn") != 0 && strcmp(argv[1], "/usr/bin/openvpn") != 0)) {
    return 127;
  }
  if (setgroups(0, NULL) != 0 || setgid(0) != 0 || setuid(0) != 0) return 127;
  const char* dialog = getenv("ZOLVO_PKEXEC_DIALOG");
  if (dialog) {
    struct stat answered;
    const struct timespec pause = {0, 50 * 1000 * 1000};
    for (int i = 0; i < 1200 && stat(dialog, &answered) != 0; ++i) nanosleep(&pause, NULL);
  }
  execv(argv[1], argv + 1);
  return 127;
}
