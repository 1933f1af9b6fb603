/* core-guard CLIENT-PID PROGRAM ARGS...
 *
 * Becomes PROGRAM (same process, so the client signals and reaps the program itself) and ties
 * it to the client: a watcher forked first waits on a pidfd of the client and sends the program
 * SIGTERM once the client has gone, by whatever signal. The kernel's parent-death signal cannot
 * do this: it is cleared when PROGRAM gains privileges at exec (file capabilities). The watcher
 * gains nothing, keeps the same user and so may signal the program; it dies with the program
 * through its own parent-death signal.
 *
 * It is also the gate to the programs that hold capabilities. Installed setgid to the group
 * zolvo-vpn beside them (they are root:zolvo-vpn, mode 0750: nobody outside the group executes
 * them directly), it starts one of them, named without a slash, only for root or a member of
 * its group as the group database has it now, so that a user added a minute ago need not log
 * in again; the program keeps the group, which its mode needs. Any other PROGRAM is a path and
 * runs without the group, as does the watcher: the gate lends it to nothing else. Where the
 * guard is not setgid its group is the caller's own, the check passes, and the program's own
 * modes decide. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gate_member.h"
#include "guard/gated_programs.h"

/* The client had already gone: nothing is started. Refused: the caller may not start a gated
 * program (the engine tells the user how to be let in). */
enum { kClientGone = 125, kUsage = 124, kRefused = 77 };

/* The programs beside the guard that hold capabilities, started by name. */
static const char* const kGated[] = {ZOLVO_GATED_PROGRAMS};

static int is_gated(const char* name) {
  for (size_t i = 0; i < sizeof kGated / sizeof *kGated; ++i) {
    if (strcmp(name, kGated[i]) == 0) return 1;
  }
  return 0;
}

/* Gives up the guard's group for good (real, effective and saved). */
static int drop_group(void) {
  const gid_t own = getgid();
  return setresgid(own, own, own);
}

static void watch(int client, pid_t program) {
  if (drop_group() != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != program) {
    _exit(0);
  }
  /* The client's pipes must close when the program ends, not when the watcher does. */
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  struct pollfd gone = {.fd = client, .events = POLLIN};
  while (poll(&gone, 1, -1) < 0 && errno == EINTR) {
  }
  kill(program, SIGTERM);
  /* Until the program has ended and the parent-death signal arrives. */
  for (;;) pause();
}

/* The gated program `name` in the guard's own folder, in `path`; never a folder the caller
 * names. */
static int own_program(const char* name, char* path, size_t size) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  char* slash = strrchr(self, '/');
  if (!slash) return -1;
  *slash = '\0';
  const int written = snprintf(path, size, "%s/%s", self, name);
  return written > 0 && (size_t)written < size ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: core-guard CLIENT-PID PROGRAM [ARGS...]\n");
    return kUsage;
  }
  char gated[PATH_MAX];
  if (strchr(argv[2], '/')) {
    if (drop_group() != 0) {
      perror("core-guard: setresgid");
      return kUsage;
    }
  } else {
    if (!is_gated(argv[2])) {
      fprintf(stderr, "core-guard: %s is not a program of the gate; give a path\n", argv[2]);
      return kUsage;
    }
    const gid_t group = getegid();
    const struct passwd* user = getpwuid(getuid());
    if (!gate_member(group, user)) {
      /* getgrgid's buffer is not getpwuid's: the user's entry is still whole. */
      const struct group* entry = getgrgid(group);
      fprintf(stderr, "core-guard: %s may not start %s: not a member of the group %s\n",
              user ? user->pw_name : "this user", argv[2],
              entry ? entry->gr_name : "of core-guard");
      return kRefused;
    }
    if (own_program(argv[2], gated, sizeof gated) != 0) {
      fprintf(stderr, "core-guard: cannot find my own folder\n");
      return kUsage;
    }
    /* The full path as argv[0]: what ps shows and what the engine recorded. */
    argv[2] = gated;
  }
  const pid_t client = (pid_t)strtol(argv[1], NULL, 10);
  const int pidfd = (int)syscall(SYS_pidfd_open, client, 0);
  if (pidfd < 0) {
    perror("core-guard: pidfd_open");
    return kClientGone;
  }
  /* Opened before the check: a client that dies after it still wakes the watcher. */
  if (getppid() != client) return kClientGone;
  const pid_t program = getpid();
  const pid_t watcher = fork();
  if (watcher < 0) {
    perror("core-guard: fork");
    return kUsage;
  }
  if (watcher == 0) watch(pidfd, program);
  close(pidfd);
  execv(argv[2], argv + 2);
  fprintf(stderr, "core-guard: %s: ", argv[2]);
  perror("");
  return 127;
}
