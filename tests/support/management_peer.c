// A peer on an OpenVPN management socket, for the tests: management_peer SOCKET MODE connects to
// the Unix socket SOCKET and plays OpenVPN's side of it. MODE "silent" says nothing; "openvpn"
// greets as OpenVPN does, answers "state" with CONNECTED and "signal" with SUCCESS; "password"
// asks for a password first, as OpenVPN does for one its configuration lacks; "tunnel" is
// "openvpn" that also prints OpenVPN's completion line, as OpenVPN does once the tunnel is up.
// Prints "connected" once connected (or "refused: REASON" and ends with 1), every line it gets
// as "got: LINE", and "closed" when the other side closes.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void say(int sock, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = send(sock, text, left, MSG_NOSIGNAL);
    if (n <= 0) return;
    text += n;
    left -= (size_t)n;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: management_peer SOCKET silent|openvpn|password|tunnel\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  const char* mode = argv[2];
  const int answers = strcmp(mode, "silent") != 0;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) {
    printf("refused: path too long\n");
    return 1;
  }
  strcpy(address.sun_path, argv[1]);
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || connect(sock, (struct sockaddr*)&address, sizeof address) != 0) {
    printf("refused: %s\n", strerror(errno));
    return 1;
  }
  printf("connected\n");
  if (answers) say(sock, ">INFO:OpenVPN Management Interface Version 5 -- type 'help'\r\n");
  if (strcmp(mode, "password") == 0) say(sock, ">PASSWORD:Need 'Auth' username/password\r\n");
  if (strcmp(mode, "tunnel") == 0)
    printf("2026-12-19 03:00:00 Initialization Sequence Completed\n");
  char line[1024];
  size_t used = 0;
  for (;;) {
    const ssize_t n = recv(sock, line + used, sizeof line - 1 - used, 0);
    if (n <= 0) break;
    used += (size_t)n;
    char* end;
    while ((end = memchr(line, '\n', used)) != NULL) {
      *end = '\0';
      if (end > line && end[-1] == '\r') end[-1] = '\0';
      printf("got: %s\n", line);
      if (answers && strcmp(line, "state") == 0) {
        say(sock, "1766113200,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,\r\nEND\r\n");
      } else if (answers && strncmp(line, "signal ", 7) == 0) {
        say(sock, "SUCCESS: signal SIGTERM thrown\r\n");
      }
      used -= (size_t)(end + 1 - line);
      memmove(line, end + 1, used);
    }
    if (used == sizeof line - 1) used = 0;
  }
  printf("closed\n");
  return 0;
}
