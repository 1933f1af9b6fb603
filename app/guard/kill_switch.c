/* kill-switch set --mark MARK [--interface NAME] [--lan] [--server PROTO,ADDRESS,PORT]...
 *                 [--direct CIDR]...
 * kill-switch lift
 * kill-switch show
 *
 * Holds the client's block of every way out but the tunnel's, as the nftables table
 * "inet zolvovpn" (IPv4 and IPv6), which outlives the client and its programs. It holds
 * cap_net_admin as a file capability and is executable only by the users allowed to use the
 * tunnel, so it takes no rules from its caller: only the tunnel's interface, the mark of the
 * tunnel programs' own traffic, whether the local network stays reachable, the servers of the
 * route and the networks the route sends around the tunnel. Every value is parsed and written
 * into the ruleset anew by this program.
 *
 * Let out: loopback, the tunnel's interface, the servers, DHCP and IPv6 neighbour discovery,
 * the local network (with --lan), the direct networks, and the marked traffic (to the local
 * network only with --lan). Name lookups outside the tunnel never go. Everything else is
 * refused at once (a reset for TCP, an ICMP error otherwise), so that it fails quickly rather
 * than waits.
 *
 * The client starts it through the capability gate (core-guard), which lets in only root and
 * the members of the group zolvo-vpn; its mode keeps everyone else from executing it directly.
 * It checks again itself that the real user is root or a member of its file's group (in the
 * session's groups, as the effective group the gate keeps, or listed in the group database at
 * the moment of the call): dpkg keeps an administrator's own mode for the file, and a looser
 * one must not open the machine's firewall to every user. A file of root's group (a build
 * tree) leaves it to the file's modes.
 *
 * `show` prints "on" or "off"; `lift` changes nothing where there is no block. Exit codes:
 * 0 done, 1 nftables refused, 2 bad arguments, 77 a caller outside the group. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <nftables/libnftables.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gate_member.h"

enum { kDone = 0, kRefused = 1, kUsage = 2, kNotAllowed = 77 };
enum { kMaxServers = 64, kMaxDirect = 200000 };

static const char kTable[] = "inet zolvovpn";

/* What reaches the ruleset, every text made here from parsed values. */
struct Server {
  const char* protocol; /* "tcp" or "udp" */
  int family;           /* AF_INET or AF_INET6 */
  char address[INET6_ADDRSTRLEN];
  unsigned port;
};

struct Block {
  char interface[16]; /* empty until the tunnel has one */
  unsigned long mark;
  int lan;
  struct Server servers[kMaxServers];
  int serverCount;
  char (*direct)[INET_ADDRSTRLEN + 3];
  int directCount;
};

static int usage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("kill-switch: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  return kUsage;
}

/* An interface name as the kernel takes it, without the characters nftables gives a meaning
 * to in a name ("*" is a wildcard) or that end a quoted text. */
static int parseInterface(const char* text, char* out) {
  const size_t length = strlen(text);
  if (length == 0 || length > 15 || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.')) {
      return 0;
    }
  }
  memcpy(out, text, length + 1);
  return 1;
}

/* Decimal digits only, within [min, max]. */
static int parseNumber(const char* text, unsigned long min, unsigned long max, unsigned long* out) {
  if (*text == '\0' || strlen(text) > 10) return 0;
  unsigned long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (unsigned long)(*c - '0');
  }
  if (value < min || value > max) return 0;
  *out = value;
  return 1;
}

/* "PROTO,ADDRESS,PORT": tcp or udp, an IPv4 or IPv6 address (no name), a port. */
static int parseServer(const char* text, struct Server* out) {
  char copy[128];
  if (strlen(text) >= sizeof copy) return 0;
  strcpy(copy, text);
  char* first = strchr(copy, ',');
  char* last = strrchr(copy, ',');
  if (!first || first == last) return 0;
  *first = *last = '\0';
  const char* address = first + 1;
  if (strcmp(copy, "tcp") == 0) {
    out->protocol = "tcp";
  } else if (strcmp(copy, "udp") == 0) {
    out->protocol = "udp";
  } else {
    return 0;
  }
  unsigned long port = 0;
  if (!parseNumber(last + 1, 1, 65535, &port)) return 0;
  out->port = (unsigned)port;
  unsigned char raw[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, address, raw) == 1) {
    out->family = AF_INET;
  } else if (inet_pton(AF_INET6, address, raw) == 1) {
    out->family = AF_INET6;
  } else {
    return 0;
  }
  return inet_ntop(out->family, raw, out->address, sizeof out->address) != NULL;
}

/* "A.B.C.D/N", written back as the network it names. */
static int parseNetwork(const char* text, char* out) {
  char copy[INET_ADDRSTRLEN + 3];
  if (strlen(text) >= sizeof copy) return 0;
  strcpy(copy, text);
  char* slash = strchr(copy, '/');
  if (!slash) return 0;
  *slash = '\0';
  unsigned long prefix = 0;
  struct in_addr address;
  if (!parseNumber(slash + 1, 0, 32, &prefix) || inet_pton(AF_INET, copy, &address) != 1) {
    return 0;
  }
  const uint32_t mask = prefix == 0 ? 0 : htonl(0xffffffffu << (32 - prefix));
  address.s_addr &= mask;
  char network[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, network, sizeof network)) return 0;
  snprintf(out, INET_ADDRSTRLEN + 3, "%s/%lu", network, prefix);
  return 1;
}

static int parseBlock(int argc, char** argv, struct Block* block) {
  int haveInterface = 0;
  int haveMark = 0;
  block->direct = calloc((size_t)argc, sizeof *block->direct);
  if (!block->direct) return usage("out of memory");
  for (int i = 0; i < argc; ++i) {
    const char* option = argv[i];
    if (strcmp(option, "--lan") == 0) {
      block->lan = 1;
      continue;
    }
    if (i + 1 >= argc) return usage("%s: a value is missing", option);
    const char* value = argv[++i];
    if (strcmp(option, "--interface") == 0 && !haveInterface) {
      if (!parseInterface(value, block->interface)) return usage("bad interface name");
      haveInterface = 1;
    } else if (strcmp(option, "--mark") == 0 && !haveMark) {
      if (!parseNumber(value, 1, 0xffffffffUL, &block->mark)) return usage("bad mark");
      haveMark = 1;
    } else if (strcmp(option, "--server") == 0) {
      if (block->serverCount == kMaxServers) return usage("too many servers");
      if (!parseServer(value, &block->servers[block->serverCount])) {
        return usage("bad server: %s", value);
      }
      ++block->serverCount;
    } else if (strcmp(option, "--direct") == 0) {
      if (block->directCount == kMaxDirect) return usage("too many networks");
      if (!parseNetwork(value, block->direct[block->directCount])) {
        return usage("bad network: %s", value);
      }
      ++block->directCount;
    } else {
      return usage("unknown or repeated option %s", option);
    }
  }
  if (!haveMark) return usage("--mark is needed");
  return kDone;
}

/* A text that grows as the ruleset is written. */
struct Text {
  char* data;
  size_t length;
  size_t capacity;
};

static void append(struct Text* text, const char* format, ...) {
  va_list args;
  for (;;) {
    const size_t room = text->capacity - text->length;
    va_start(args, format);
    const int written = vsnprintf(text->data + text->length, room, format, args);
    va_end(args);
    if (written < 0) abort();
    if ((size_t)written < room) {
      text->length += (size_t)written;
      return;
    }
    text->capacity = (text->capacity + (size_t)written) * 2;
    text->data = realloc(text->data, text->capacity);
    if (!text->data) abort();
  }
}

static const char kLan4[] =
    "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
    "255.255.255.255 }";
static const char kLan6[] = "{ fe80::/10, fc00::/7, ff00::/8 }";

/* The whole table, replaced in one transaction: there is no moment without a block. */
static char* ruleset(const struct Block* block) {
  struct Text text = {malloc(4096), 0, 4096};
  if (!text.data) abort();
  /* Declared first, so that the deletion also works when there is no table yet. */
  append(&text, "table %s\ndelete table %s\ntable %s {\n", kTable, kTable, kTable);
  append(&text,
         "  chain refuse {\n"
         "    meta l4proto tcp reject with tcp reset\n"
         "    reject with icmpx type admin-prohibited\n"
         "  }\n");
  append(&text,
         "  chain output {\n"
         "    type filter hook output priority filter; policy drop;\n"
         "    oifname \"lo\" accept\n");
  if (block->interface[0]) append(&text, "    oifname \"%s\" accept\n", block->interface);
  for (int i = 0; i < block->serverCount; ++i) {
    const struct Server* server = &block->servers[i];
    append(&text, "    %s daddr %s %s dport %u accept\n", server->family == AF_INET ? "ip" : "ip6",
           server->address, server->protocol, server->port);
  }
  append(&text,
         "    udp sport 68 udp dport 67 accept\n"
         "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n"
         "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
         "mld-listener-report, mld2-listener-report } accept\n"
         "    meta l4proto { tcp, udp } th dport { 53, 853 } jump refuse\n");
  if (block->directCount > 0) {
    append(&text, "    ip daddr { ");
    for (int i = 0; i < block->directCount; ++i) {
      append(&text, "%s%s", i ? ", " : "", block->direct[i]);
    }
    append(&text, " } accept\n");
  }
  const char* lan = block->lan ? "accept" : "jump refuse";
  append(&text, "    ip daddr %s %s\n    ip6 daddr %s %s\n", kLan4, lan, kLan6, lan);
  append(&text, "    meta mark %lu accept\n    jump refuse\n  }\n", block->mark);
  /* What the machine forwards (containers, virtual machines) leaves the same ways. */
  append(&text,
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy drop;\n");
  if (block->interface[0]) {
    append(&text, "    oifname \"%s\" accept\n    iifname \"%s\" accept\n", block->interface,
           block->interface);
  }
  if (block->lan) {
    append(&text, "    ip daddr %s accept\n    ip6 daddr %s accept\n", kLan4, kLan6);
    append(&text, "    ip saddr %s accept\n    ip6 saddr %s accept\n", kLan4, kLan6);
  }
  append(&text, "    jump refuse\n  }\n}\n");
  return text.data;
}

/* Runs `commands`; the listing they print in `output` when it is given. */
static int run(const char* commands, char** output) {
  struct nft_ctx* nft = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!nft) {
    fprintf(stderr, "kill-switch: nftables is not available\n");
    return kRefused;
  }
  nft_ctx_buffer_output(nft);
  nft_ctx_buffer_error(nft);
  const int failed = nft_run_cmd_from_buffer(nft, commands) != 0;
  if (failed) {
    /* The start of it: an error quotes the line it found, which may hold every network. */
    fprintf(stderr, "kill-switch: nftables: %.300s\n", nft_ctx_get_error_buffer(nft));
    if (errno == EPERM) fprintf(stderr, "kill-switch: needs cap_net_admin\n");
  } else if (output) {
    *output = strdup(nft_ctx_get_output_buffer(nft));
  }
  nft_ctx_free(nft);
  return failed ? kRefused : kDone;
}

/* Whether the block's table is there, in `found`. */
static int inPlace(int* found) {
  char* tables = NULL;
  const int result = run("list tables inet", &tables);
  if (result != kDone) return result;
  /* One line per table: "table inet NAME". */
  *found = 0;
  for (char* line = strtok(tables, "\n"); line; line = strtok(NULL, "\n")) {
    *found = *found || strcmp(line, "table inet zolvovpn") == 0;
  }
  free(tables);
  return kDone;
}

static int show(void) {
  int found = 0;
  const int result = inPlace(&found);
  if (result == kDone) puts(found ? "on" : "off");
  return result;
}

/* Asks nftables for a change only where there is a block: a machine without one is left as
 * it is (a package's removal lifts through here). */
static int lift(void) {
  int found = 0;
  const int result = inPlace(&found);
  if (result != kDone || !found) return result;
  char commands[64];
  /* Declared first: one that has gone meanwhile is no failure. */
  snprintf(commands, sizeof commands, "table %s\ndelete table %s\n", kTable, kTable);
  return run(commands, NULL);
}

/* Whether the real user may use this program (see above). */
static int allowed(void) {
  struct stat self;
  if (stat("/proc/self/exe", &self) != 0) return 0;
  const gid_t group = self.st_gid;
  /* Root's group leaves it to the modes; the effective group is the gate's after it let the
   * caller in. */
  if (group == 0 || getegid() == group) return 1;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  for (int i = 0; i < count; ++i) {
    if (groups[i] == group) return 1;
  }
  return gate_member(group, getpwuid(getuid()));
}

int main(int argc, char** argv) {
  /* Nothing of the caller's environment reaches the library. */
  clearenv();
  umask(077);
  if (!allowed()) {
    fprintf(stderr, "kill-switch: this user is not allowed to use the VPN\n");
    return kNotAllowed;
  }
  if (argc >= 2 && strcmp(argv[1], "show") == 0 && argc == 2) return show();
  if (argc >= 2 && strcmp(argv[1], "lift") == 0 && argc == 2) return lift();
  if (argc >= 2 && strcmp(argv[1], "set") == 0) {
    struct Block block = {0};
    const int parsed = parseBlock(argc - 2, argv + 2, &block);
    if (parsed != kDone) return parsed;
    char* commands = ruleset(&block);
    const int result = run(commands, NULL);
    free(commands);
    free(block.direct);
    return result;
  }
  return usage(
      "usage: kill-switch set --mark MARK [--interface NAME] [--lan] "
      "[--server PROTO,ADDRESS,PORT]... [--direct CIDR]... | lift | show");
}
