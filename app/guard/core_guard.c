/* core-guard CLIENT-PID PROGRAM ARGS...
 *
 * Becomes PROGRAM (same process, so the client signals and reaps the program itself) and ties
 * it to the client: a watcher forked first waits on a pidfd of the client and sends the program
 * SIGTERM once the client has gone, by whatever signal. The kernel's parent-death signal cannot
 * do this: it is cleared when PROGRAM gains privileges at exec (file capabilities). The watcher
 * gains nothing, keeps the same user and so may signal the program; it dies with the program
 * through its own parent-death signal. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The client had already gone: nothing is started. */
enum { kClientGone = 125, kUsage = 124 };

static void watch(int client, pid_t program) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != program) _exit(0);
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

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: core-guard CLIENT-PID PROGRAM [ARGS...]\n");
    return kUsage;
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
