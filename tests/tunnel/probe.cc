// Probes for the kill switch's lab tests.
//   probe sink ADDRESS PORT  takes UDP datagrams and TCP connections on ADDRESS:PORT and prints
//                            "udp|tcp SOURCE TEXT" for each; "ready" once it listens
//   probe send ADDRESS PORT  one UDP datagram and one TCP connection to ADDRESS:PORT every
//                            100 ms, each carrying its number, until it is ended; prints
//                            "sent N" after each round
//   probe dns SERVER NAME    one AAAA query for NAME to SERVER:53 over UDP; prints "answer
//                            RCODE" or "no answer: WHY"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_in _address(const char* address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) {
    std::fprintf(stderr, "probe: bad address %s\n", address);
    _exit(2);
  }
  return to;
}

std::string _source(const sockaddr_in& from) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return text;
}

int sink(const char* address, int port) {
  const sockaddr_in at = _address(address, port);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(udp, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      bind(tcp, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(tcp, 64) != 0) {
    std::perror("probe: bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd waiting[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (poll(waiting, 2, -1) < 0 && errno != EINTR) return 1;
    if (waiting[0].revents & POLLIN) {
      char text[256];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          recvfrom(udp, text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 0) {
        text[n] = '\0';
        std::printf("udp %s %s\n", _source(from).c_str(), text);
      }
    }
    if (waiting[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const int connection =
          accept4(tcp, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (connection >= 0) {
        // The sender writes its number at once; a connection that says nothing still counts.
        pollfd readable = {connection, POLLIN, 0};
        char text[256] = "";
        if (poll(&readable, 1, 1000) > 0) {
          const ssize_t n = read(connection, text, sizeof text - 1);
          text[n > 0 ? n : 0] = '\0';
        }
        std::printf("tcp %s %s\n", _source(from).c_str(), text);
        close(connection);
      }
    }
    std::fflush(stdout);
  }
}

// A TCP connection that carries `text`, given up after 300 ms.
void _connectAndSay(const sockaddr_in& to, const std::string& text) {
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (connect(tcp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno == EINPROGRESS) {
    pollfd writable = {tcp, POLLOUT, 0};
    poll(&writable, 1, 300);
  }
  (void)!write(tcp, text.data(), text.size());
  close(tcp);
}

int send(const char* address, int port) {
  const sockaddr_in to = _address(address, port);
  for (long round = 1;; ++round) {
    const std::string number = std::to_string(round);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    (void)!sendto(udp, number.data(), number.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
    close(udp);
    _connectAndSay(to, number);
    std::printf("sent %ld\n", round);
    std::fflush(stdout);
    usleep(100 * 1000);
  }
}

int dns(const char* server, const char* name) {
  std::vector<unsigned char> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label = name; *label;) {
    const char* dot = std::strchr(label, '.');
    const std::size_t length = dot ? static_cast<std::size_t>(dot - label) : std::strlen(label);
    query.push_back(static_cast<unsigned char>(length));
    query.insert(query.end(), label, label + length);
    label += length + (dot ? 1 : 0);
  }
  query.insert(query.end(), {0, 0, 28, 0, 1});  // AAAA, IN
  const sockaddr_in to = _address(server, 53);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (connect(udp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::send(udp, query.data(), query.size(), 0) < 0) {
    std::printf("no answer: %s\n", std::strerror(errno));
    return 0;
  }
  pollfd readable = {udp, POLLIN, 0};
  unsigned char answer[512];
  if (poll(&readable, 1, 5000) <= 0) {
    std::printf("no answer: time-out\n");
    return 0;
  }
  const ssize_t n = recv(udp, answer, sizeof answer, 0);
  if (n < 4) {
    std::printf("no answer: %s\n", n < 0 ? std::strerror(errno) : "short");
    return 0;
  }
  std::printf("answer %d\n", answer[3] & 0x0f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc == 4 && command == "sink") return sink(argv[2], std::stoi(argv[3]));
  if (argc == 4 && command == "send") return send(argv[2], std::stoi(argv[3]));
  if (argc == 4 && command == "dns") return dns(argv[2], argv[3]);
  std::fprintf(stderr, "usage: probe sink|send ADDRESS PORT | probe dns SERVER NAME\n");
  return 2;
}
