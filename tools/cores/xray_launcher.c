// The `xray` of the cores directory: the Xray core, shipped as a Go library (libxray-core.so
// beside this program), behind the command line the client uses:
//   xray run -c FILE          run the document until SIGTERM or SIGINT
//   xray run -test -c FILE    check the document: "Configuration OK." and 0, or 23 if rejected
//   xray version
// The library's only way in is startFromJSON, which builds the document, starts it and returns
// after SIGTERM, and ends the process itself: exit 23 when the document is rejected, 255 when it
// cannot start. So the core always runs in a child: this process forwards the signals it is sent
// and turns those exits into messages, which the core does not print.
//
// `run -test` starts the document too, in a network namespace of its own where it may (so its
// listeners collide with nothing and reach nothing); where none can be made, in ours, for a moment.
// The check passes once the core waits for its signal (it installs its SIGTERM handler last),
// and also when only starting failed (exit 255): the document was built, and building is what a
// check covers — starting may fail there for want of the host's addresses.
//
// The library is a Python extension too and refers to libpython's symbols, never calling them;
// loading libpython3.11 globally first resolves them without starting Python.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef XRAY_VERSION
#error "build with -DXRAY_VERSION=\"x.y.z\" -DXRAY_LIBRARY_SOURCE=\"...\""
#endif

enum { kRejected = 23, kStartFailed = 255, kCheckSeconds = 60 };
static const char kLibrary[] = "libxray-core.so";
static const char kPython[] = "libpython3.11.so.1.0";

// Go's string as cgo passes it.
typedef struct {
  const char* p;
  ptrdiff_t n;
} GoString;
typedef void (*StartFromJson)(GoString);

static _Noreturn void fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void fail(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("xray: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(code);
}

static _Noreturn void usage(void) {
  fail(2, "usage: xray run [-test] -c FILE | xray version");
}

static StartFromJson loadCore(void) {
  char exe[PATH_MAX], path[PATH_MAX + sizeof kLibrary];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) fail(1, "cannot find itself: %s", strerror(errno));
  exe[n] = '\0';
  snprintf(path, sizeof path, "%s/%s", dirname(exe), kLibrary);
  if (!dlopen(kPython, RTLD_NOW | RTLD_GLOBAL))
    fail(1, "%s (Debian package libpython3.11)", dlerror());
  void* core = dlopen(path, RTLD_NOW);
  if (!core) fail(1, "%s", dlerror());
  StartFromJson start = (StartFromJson)dlsym(core, "startFromJSON");
  if (!start) fail(1, "%s", dlerror());
  return start;
}

static GoString readDocument(const char* path) {
  FILE* file = fopen(path, "rb");
  if (!file) fail(1, "cannot read the configuration %s: %s", path, strerror(errno));
  char* text = NULL;
  size_t size = 0, capacity = 0;
  for (;;) {
    if (size == capacity) {
      capacity = capacity ? 2 * capacity : 64 * 1024;
      if (!(text = realloc(text, capacity))) fail(1, "out of memory");
    }
    size_t got = fread(text + size, 1, capacity - size, file);
    size += got;
    if (got == 0) break;
  }
  if (ferror(file)) fail(1, "cannot read the configuration %s: %s", path, strerror(errno));
  fclose(file);
  return (GoString){text, (ptrdiff_t)size};
}

// Moves to a fresh network namespace with only lo, up so that 127.0.0.1 listeners can bind: as
// root, or inside a user namespace of our own. Where neither is allowed, stays in ours.
static void isolateNetwork(void) {
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return;
  struct ifreq lo = {.ifr_name = "lo"};
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  if (ioctl(s, SIOCGIFFLAGS, &lo) == 0) {
    lo.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &lo);
  }
  close(s);
}

static _Noreturn void runCore(GoString document, const sigset_t* mask, int isolate, pid_t parent) {
  // Ends with us: a supervisor that is killed outright must not leave the core running.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);
  sigprocmask(SIG_SETMASK, mask, NULL);
  if (isolate) isolateNetwork();  // must come before the Go runtime starts its threads
  StartFromJson start = loadCore();
  start(document);
  // The Go runtime's threads are still there: skip the C and C++ exit handlers.
  _exit(0);
}

// Whether `pid` has a handler for SIGTERM, which the core installs once it has started.
static int startedCore(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* status = fopen(path, "r");
  if (!status) return 0;
  unsigned long long caught = 0;
  while (fgets(line, sizeof line, status) && sscanf(line, "SigCgt: %llx", &caught) != 1) {
  }
  fclose(status);
  return (caught >> (SIGTERM - 1)) & 1;
}

static _Noreturn void exitLike(int status, const char* path, int check) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    raise(sig);
    _exit(128 + sig);
  }
  int code = WEXITSTATUS(status);
  if (code == kRejected)
    fail(kRejected, "configuration rejected: %s (the core library does not say why)", path);
  if (check && code == kStartFailed) {
    puts("Configuration OK (built; it could not start here, which a check does not need).");
    exit(0);
  }
  if (code == kStartFailed)
    fail(code, "the core could not start the configuration (an address it cannot listen on?)");
  exit(code);
}

static _Noreturn void run(const char* path, int check) {
  GoString document = readDocument(path);
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};
  for (size_t i = 0; i < sizeof signals / sizeof *signals; ++i) sigaddset(&forwarded, signals[i]);
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  fflush(NULL);
  const pid_t self = getpid();
  pid_t child = fork();
  if (child < 0) fail(1, "fork: %s", strerror(errno));
  if (child == 0) runCore(document, &old, check, self);

  const struct timespec tick = {0, 20 * 1000 * 1000};
  const time_t deadline = time(NULL) + kCheckSeconds;
  for (;;) {
    int sig = sigtimedwait(&forwarded, NULL, check ? &tick : NULL);
    if (sig > 0 && sig != SIGCHLD) kill(child, sig);
    int status;
    if (waitpid(child, &status, WNOHANG) == child) exitLike(status, path, check);
    if (!check) continue;
    int started = startedCore(child);
    if (started || time(NULL) > deadline) {
      kill(child, started ? SIGTERM : SIGKILL);
      waitpid(child, &status, 0);
      if (!started) fail(1, "the check did not finish in %d s", kCheckSeconds);
      puts("Configuration OK.");
      exit(0);
    }
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "version") == 0) {
    loadCore();  // shows that the library and libpython load
    printf("Xray %s (core library from %s)\n", XRAY_VERSION, XRAY_LIBRARY_SOURCE);
    return 0;
  }
  if (argc < 2 || strcmp(argv[1], "run") != 0) usage();
  const char* path = NULL;
  int check = 0;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "-test") == 0) {
      check = 1;
    } else if ((strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-config") == 0) && i + 1 < argc) {
      path = argv[++i];
    } else {
      usage();
    }
  }
  if (!path) usage();
  run(path, check);
}
