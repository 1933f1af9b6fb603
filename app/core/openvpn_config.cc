#include "core/openvpn_config.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zolvo {

namespace {

// The service's text is read by an OpenVPN that runs as root. It is cleaned by reading it the
// way OpenVPN's own parser does, line by line, with its quoting and inline blocks, so that what
// is checked here is exactly what OpenVPN will execute.

// OpenVPN reads a longer line in pieces, and a piece could then pass for a directive or for the
// end of an inline block; such lines are blanked instead.
constexpr std::size_t kMaxLineLength = 254;
// OpenVPN ignores the parameters of a line beyond this many.
constexpr std::size_t kMaxParameters = 16;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The longest exit notification a text may ask for, in seconds: OpenVPN stays up that long
// after it was told to end, whatever told it.
constexpr std::string_view kLongestExitNotify = "2";
constexpr std::string_view kExitNotify = "explicit-exit-notify";

// How a directive of the service's text is treated.
enum class Kind {
  plain,       // a client setting that reaches nothing outside the tunnel
  inlineOnly,  // key material or credentials: as an inline block only, never from a file
  proxy,       // the service's proxy: its parameter after the port names a credentials file
  protocol,    // "proto": a client's, never a server's
  remote,      // "remote": its protocol a client's
  exitNotify,  // "explicit-exit-notify": at most kLongestExitNotify
  pullFilter,  // "pull-filter": may not let a pushed exit notification through
};

// Client settings that reach nothing outside the tunnel. Nothing here runs a program, opens a
// file, listens, or detaches; the rest of OpenVPN's options are left out.
constexpr std::string_view kPlain[] = {
    // the connection
    "client", "pull", "tls-client", "remote-random", "remote-random-hostname", "proto-force",
    "port", "rport", "nobind", "float", "resolv-retry", "connect-retry", "connect-retry-max",
    "connect-timeout", "server-poll-timeout", "http-proxy-option", "allow-recursive-routing",
    // the tunnel and its MTU
    "dev", "dev-type", "topology", "ifconfig", "ifconfig-ipv6", "ifconfig-nowarn", "tun-mtu",
    "tun-mtu-extra", "link-mtu", "max-packet-size", "mssfix", "fragment", "mtu-disc", "sndbuf",
    "rcvbuf", "txqueuelen", "fast-io", "socket-flags", "passtos", "disable-dco",
    // routes, DNS and what the server pushes
    "route", "route-ipv6", "route-gateway", "route-ipv6-gateway", "route-metric", "route-delay",
    "route-nopull", "redirect-gateway", "redirect-private", "block-ipv6", "allow-pull-fqdn",
    "dhcp-option", "dns", "push-peer-info",
    // timers
    "keepalive", "ping", "ping-restart", "ping-exit", "ping-timer-rem", "inactive",
    "session-timeout", "hand-window", "tran-window", "tls-timeout", "reneg-sec", "reneg-bytes",
    "reneg-pkts", "persist-tun", "persist-key", "persist-remote-ip", "persist-local-ip",
    // crypto and TLS verification
    "cipher", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers", "auth", "tls-cipher",
    "tls-ciphersuites", "tls-groups", "tls-cert-profile", "tls-version-min", "tls-version-max",
    "ecdh-curve", "remote-cert-tls", "remote-cert-ku", "remote-cert-eku", "verify-x509-name",
    "verify-hash", "peer-fingerprint", "key-direction", "tls-exit", "auth-nocache", "auth-retry",
    "replay-window", "mute-replay-warnings",
    // compression
    "comp-lzo", "compress", "allow-compression", "comp-noadapt",
    // messages, and the environment of scripts, which never run
    "verb", "mute", "suppress-timestamps", "setenv", "setenv-safe", "ignore-unknown-option"};

// Key material and credentials.
constexpr std::string_view kInlineOnly[] = {
    "ca",        "cert",         "key",    "extra-certs", "pkcs12",         "tls-auth",
    "tls-crypt", "tls-crypt-v2", "secret", "crl-verify",  "auth-user-pass", "http-proxy-user-pass"};

template <std::size_t N>
bool _isOneOf(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// None for a directive that is not on the lists.
std::optional<Kind> _kind(std::string_view name) {
  if (name == "remote") return Kind::remote;
  if (name == "proto") return Kind::protocol;
  if (name == "http-proxy" || name == "socks-proxy") return Kind::proxy;
  if (name == kExitNotify) return Kind::exitNotify;
  if (name == "pull-filter") return Kind::pullFilter;
  if (_isOneOf(name, kInlineOnly)) return Kind::inlineOnly;
  if (_isOneOf(name, kPlain)) return Kind::plain;
  return std::nullopt;
}

// Inline blocks the text may hold: key material, and connection blocks, which hold directives.
bool _isAllowedBlock(std::string_view tag) {
  return tag == "connection" || tag == "peer-fingerprint" || _isOneOf(tag, kInlineOnly);
}

// isspace() of the C locale, with the end of the line counted as a space, as OpenVPN does.
bool _isSpace(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The parameters of one line as OpenVPN splits them (quotes, backslash escapes, comments);
// none for a line that OpenVPN refuses to read.
std::optional<std::vector<std::string>> _parseLine(std::string_view line) {
  enum class State { between, unquoted, doubleQuoted, singleQuoted };
  State state = State::between;
  bool backslash = false;
  std::string parameter;
  std::vector<std::string> parameters;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char in = i < line.size() ? line[i] : '\0';
    char out = '\0';
    if (!backslash && in == '\\' && state != State::singleQuoted) {
      backslash = true;
      continue;
    }
    bool done = false;
    switch (state) {
      case State::between:
        if (_isSpace(in)) break;
        if (in == ';' || in == '#') return parameters;
        if (!backslash && in == '"') {
          state = State::doubleQuoted;
        } else if (!backslash && in == '\'') {
          state = State::singleQuoted;
        } else {
          out = in;
          state = State::unquoted;
        }
        break;
      case State::unquoted:
        if (!backslash && _isSpace(in)) {
          done = true;
        } else {
          out = in;
        }
        break;
      case State::doubleQuoted:
        if (!backslash && in == '"') {
          done = true;
        } else {
          out = in;
        }
        break;
      case State::singleQuoted:
        if (in == '\'') {
          done = true;
        } else {
          out = in;
        }
        break;
    }
    if (done) {
      parameters.push_back(std::move(parameter));
      parameter.clear();
      state = State::between;
    }
    if (backslash && out != '\0' && out != '\\' && out != '"' && !_isSpace(out)) {
      return std::nullopt;
    }
    backslash = false;
    if (out != '\0') parameter.push_back(out);
    if (parameters.size() >= kMaxParameters) return parameters;
  }
  if (state != State::between) return std::nullopt;
  return parameters;
}

// OpenVPN accepts "--name" in files as well as "name".
std::string _withoutDashes(std::string name) {
  if (name.size() >= 3 && name.starts_with("--")) name.erase(0, 2);
  return name;
}

// What becomes of one directive line of the service's text.
struct Verdict {
  enum Kind { keep, drop, rewrite } kind = keep;
  std::string what;                     // for the list of dropped directives
  std::vector<std::string> parameters;  // for rewrite: the line's new parameters
};

Verdict _dropping(std::string what) {
  return {Verdict::drop, std::move(what), {}};
}

bool _isServerProtocol(std::string_view protocol) {
  return protocol.ends_with("-server");
}

// The words that stand where a proxy's credentials file would: nothing is read from a file.
bool _namesNoFile(std::string_view name, std::string_view argument) {
  if (argument == "stdin") return true;
  return name == "http-proxy" && (argument == "auto" || argument == "auto-nct");
}

Verdict _verdict(std::span<const std::string> line, bool viaXray) {
  // "setenv opt X ..." is processed as the directive X.
  std::string prefix;
  std::size_t skipped = 0;
  while (line.size() >= skipped + 2 && line[skipped] == "setenv" && line[skipped + 1] == "opt") {
    prefix += "setenv opt ";
    skipped += 2;
  }
  if (skipped == line.size()) return _dropping(prefix);
  const std::string name = _withoutDashes(line[skipped]);
  const std::span<const std::string> arguments = line.subspan(skipped + 1);
  const std::optional<Kind> kind = _kind(name);
  if (!kind) return _dropping(prefix + name);
  auto rewritten = [&](std::span<const std::string> kept, std::string_view why) {
    std::vector<std::string> parameters(line.begin(), line.begin() + skipped + 1);
    parameters.insert(parameters.end(), kept.begin(), kept.end());
    return Verdict{Verdict::rewrite, prefix + name + " (" + std::string(why) + ")",
                   std::move(parameters)};
  };
  switch (*kind) {
    case Kind::plain:
      return {};
    case Kind::inlineOnly:
      // The line form names a file, or has OpenVPN ask on its console.
      return _dropping(prefix + name + " (не вложенным блоком)");
    case Kind::proxy:
      // The client's own proxy carries the route through Xray; a second one would skip it.
      if (viaXray) return _dropping(prefix + name + " (маршрут идёт через Xray)");
      // Credentials read from a local file would be sent to the proxy.
      if (arguments.size() > 2 && !_namesNoFile(name, arguments[2])) {
        return rewritten(arguments.first(2), "файл учётных данных");
      }
      return {};
    case Kind::protocol:
      if (!arguments.empty() && _isServerProtocol(arguments[0])) {
        return _dropping(prefix + name + " (режим сервера)");
      }
      return {};
    case Kind::remote:
      if (arguments.size() > 2 && _isServerProtocol(arguments[2])) {
        return _dropping(prefix + name + " (режим сервера)");
      }
      return {};
    case Kind::exitNotify:
      if (arguments.empty() || arguments[0] == "0" || arguments[0] == "1" ||
          arguments[0] == kLongestExitNotify) {
        return {};
      }
      {
        const std::string longest(kLongestExitNotify);
        return rewritten(std::span(&longest, 1), "больше " + longest + " с");
      }
    case Kind::pullFilter:
      // Filters apply in order: an earlier "accept" would win over the client's "ignore".
      if (arguments.size() > 1 && arguments[0] == "accept" &&
          (kExitNotify.starts_with(arguments[1]) || arguments[1].starts_with(kExitNotify))) {
        return _dropping(prefix + name + " (" + std::string(kExitNotify) + ")");
      }
      return {};
  }
  return {};
}

// One parameter as OpenVPN reads it back unchanged; it holds no line break or NUL.
std::string _quotedParameter(std::string_view parameter) {
  std::string quoted = "\"";
  for (char c : parameter) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string _line(std::span<const std::string> parameters) {
  std::string line;
  for (const std::string& parameter : parameters) {
    if (!line.empty()) line += ' ';
    line += _quotedParameter(parameter);
  }
  return line;
}

struct Line {
  std::string_view body;  // without its line break
  bool newline = false;
};

std::vector<Line> _splitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({text, false});
      break;
    }
    lines.push_back({text.substr(0, end), true});
    text.remove_prefix(end + 1);
  }
  return lines;
}

// What every connection of the client uses: no local address or port (a UDP socket bound to
// one takes packets from anyone); a bound on each try, which a silent proxy would otherwise
// hold for two minutes while OpenVPN does not hear its management connection close; and,
// through Xray, Xray's SOCKS entry.
std::string _connectionSettings(bool viaXray) {
  std::string settings = "nobind\nserver-poll-timeout 10\n";
  if (viaXray) settings += "proto tcp-client\nsocks-proxy 127.0.0.1 10808\n";
  return settings;
}

class Cleaner {
 public:
  Cleaner(std::string_view text, bool viaXray, std::vector<std::string>& dropped)
      : _lines(_splitLines(text)),
        _blank(_lines.size(), false),
        _replaced(_lines.size()),
        _viaXray(viaXray),
        _dropped(dropped) {}

  std::string run() {
    for (std::size_t i = 0; i < _lines.size(); ++i) {
      std::string_view body = _lines[i].body;
      if (body.size() > kMaxLineLength) {
        _drop(i, i, "строка длиннее " + std::to_string(kMaxLineLength) + " байт");
      } else if (body.find('\0') != std::string_view::npos) {
        _drop(i, i, "строка с нулевым байтом");
      }
    }
    _directives(0, _lines.size());
    // Blanked lines keep their line break, so OpenVPN's line numbers stay those of the text
    // (up to the first connection block that gets the client's settings).
    std::string result;
    for (std::size_t i = 0; i < _lines.size(); ++i) {
      if (_replaced[i]) {
        result += *_replaced[i];
      } else if (!_blank[i]) {
        result += _lines[i].body;
      }
      if (_lines[i].newline) result += '\n';
    }
    return result;
  }

 private:
  // Checks the directive lines in [begin, end); inline blocks are skipped whole, except that a
  // <connection> block holds directives again.
  void _directives(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (_blank[i]) continue;
      std::string_view body = _lines[i].body;
      if (i == 0 && body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
      std::optional<std::vector<std::string>> parameters = _parseLine(body);
      if (!parameters) {
        _drop(i, i, "строка не разбирается");
        continue;
      }
      if (parameters->empty()) continue;
      std::string& name = parameters->front();
      name = _withoutDashes(std::move(name));
      if (parameters->size() == 1 && name.size() >= 2 && name.front() == '<' &&
          name.back() == '>') {
        i = _block(i, end, name.substr(1, name.size() - 2));
        continue;
      }
      const Verdict verdict = _verdict(*parameters, _viaXray);
      if (verdict.kind == Verdict::drop) {
        _drop(i, i, verdict.what);
      } else if (verdict.kind == Verdict::rewrite) {
        std::string rewritten = _line(verdict.parameters);
        // Quoting can lengthen the line beyond what OpenVPN reads whole.
        if (rewritten.size() > kMaxLineLength) {
          _drop(i, i, verdict.what);
        } else {
          _replaced[i] = std::move(rewritten);
          _report(i, verdict.what);
        }
      }
    }
  }

  // Handles the inline block that opens at line `open`; answers its last line.
  std::size_t _block(std::size_t open, std::size_t end, const std::string& tag) {
    const std::string closeTag = "</" + tag + ">";
    std::size_t close = open + 1;
    for (; close < end; ++close) {
      if (_blank[close]) continue;
      std::string_view body = _lines[close].body;
      while (!body.empty() && _isSpace(body.front())) body.remove_prefix(1);
      if (body.starts_with(closeTag)) break;
    }
    if (close == end) {
      // Left open, the block would swallow the lines after it, the client's block among them.
      _drop(open, end - 1, "<" + tag + "> без " + closeTag);
      return end - 1;
    }
    if (!_isAllowedBlock(tag)) {
      _drop(open, close, "<" + tag + ">");
    } else if (tag == "connection") {
      _directives(open + 1, close);
      // A connection block keeps the settings in force where it stands, so the client's
      // settings after the service's text would not reach it.
      _replaced[close] = _connectionSettings(_viaXray) + std::string(_lines[close].body);
    }
    return close;
  }

  void _drop(std::size_t first, std::size_t last, const std::string& what) {
    std::fill(_blank.begin() + first, _blank.begin() + last + 1, true);
    for (std::size_t i = first; i <= last; ++i) _replaced[i].reset();
    _report(first, what);
  }

  void _report(std::size_t line, const std::string& what) {
    _dropped.push_back("строка " + std::to_string(line + 1) + ": " + what);
  }

  std::vector<Line> _lines;
  std::vector<bool> _blank;
  std::vector<std::optional<std::string>> _replaced;
  bool _viaXray;
  std::vector<std::string>& _dropped;
};

constexpr const char* kUnwritableSocket =
    "Путь к сокету управления OpenVPN нельзя записать в конфигурацию";

// A file path as one OpenVPN parameter.
std::string _quoted(std::string_view path) {
  if (path.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    throw ArgumentError(kUnwritableSocket);
  }
  return _quotedParameter(path);
}

// A host name or address that stays one parameter and adds nothing to the line.
bool _isHostToken(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
}

bool _isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Skips one run of decimal digits; false when there is none.
bool _skipDigits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && _isDigit(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

}  // namespace

namespace detail {

bool _isCidr(std::string_view s) {
  for (char separator : {'.', '.', '.', '/'}) {
    if (!_skipDigits(s) || s.empty() || s.front() != separator) return false;
    s.remove_prefix(1);
  }
  return _skipDigits(s) && s.empty();
}

std::optional<std::string> _cidrToRoute(std::string_view s) {
  if (!_isCidr(s)) return std::nullopt;
  std::size_t slash = s.find('/');
  unsigned prefix = 0;
  for (char c : s.substr(slash + 1)) {
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (prefix > 32) return std::nullopt;
  }
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  std::string route(s.substr(0, slash));
  for (int shift = 24; shift >= 0; shift -= 8) {
    route += shift == 24 ? ' ' : '.';
    route += std::to_string((mask >> shift) & 0xFF);
  }
  return route;
}

}  // namespace detail

OvpnConfig buildOvpn(const std::vector<std::string>& bypassHosts, const EndpointConfig& exit,
                     const RoutingSettings& routing, const std::vector<std::string>& directCidrs,
                     bool viaXray, std::string_view managementSocket) {
  const std::string management = "management " + _quoted(managementSocket) + " unix";
  if (management.size() > kMaxLineLength) throw ArgumentError(kUnwritableSocket);

  OvpnConfig config;
  config.text = Cleaner(exit.str("ovpn"), viaXray, config.droppedDirectives).run();
  std::string& text = config.text;
  text += "\n# --- добавлено клиентом ---\n";
  // OpenVPN connects to the client's listener and ends when that connection does, so it ends
  // with the client. Passwords it lacks it asks there too, not on a console or through a
  // program it would run; and it takes no exit notification from its server, which would keep
  // it up after the end.
  text += management + "\nmanagement-client\nmanagement-query-passwords\n";
  text += "pull-filter ignore \"" + std::string(kExitNotify) + "\"\n";
  text += _connectionSettings(viaXray);
  for (const std::string& host : bypassHosts) {
    if (_isHostToken(host)) text += "route " + host + " 255.255.255.255 net_gateway\n";
  }
  if (routing.mode == RoutingMode::ruDirect) {
    for (const auto* networks : {&directCidrs, &routing.directIps}) {
      for (const std::string& network : *networks) {
        if (auto route = detail::_cidrToRoute(network))
          text += "route " + *route + " net_gateway\n";
      }
    }
  }
  // The service's "verb 0" would hide the line that reports the tunnel up, and the errors.
  text += "verb 3\n";
  return config;
}

namespace {

// The settings a "remote" line without its own port or protocol takes.
struct RemoteDefaults {
  std::string port = "1194";
  bool tcp = false;
};

struct RemoteLine {
  std::string host;
  std::optional<std::string> port;
  std::optional<bool> tcp;
};

bool _isTcp(std::string_view protocol) {
  return protocol.starts_with("tcp");
}

std::optional<std::uint16_t> _portNumber(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (!_isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

void _addRemotes(const std::vector<RemoteLine>& lines, const RemoteDefaults& defaults,
                 std::vector<OvpnRemote>& remotes) {
  for (const RemoteLine& line : lines) {
    const std::optional<std::uint16_t> port = _portNumber(line.port.value_or(defaults.port));
    if (port) remotes.push_back({line.host, *port, line.tcp.value_or(defaults.tcp)});
  }
}

}  // namespace

std::vector<OvpnRemote> ovpnRemotes(std::string_view text) {
  const std::vector<Line> lines = _splitLines(text);
  RemoteDefaults global;
  std::vector<RemoteLine> globalLines;
  // A connection block starts from the settings in force where it stands.
  std::optional<RemoteDefaults> block;
  std::vector<RemoteLine> blockLines;
  bool anyBlock = false;
  std::string skipUntil;  // the close tag of an inline block being skipped
  std::vector<OvpnRemote> remotes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view body = lines[i].body;
    if (i == 0 && body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
    if (body.size() > kMaxLineLength || body.find('\0') != std::string_view::npos) continue;
    std::string_view trimmed = body;
    while (!trimmed.empty() && _isSpace(trimmed.front())) trimmed.remove_prefix(1);
    if (!skipUntil.empty()) {
      if (trimmed.starts_with(skipUntil)) skipUntil.clear();
      continue;
    }
    if (block && trimmed.starts_with("</connection>")) {
      _addRemotes(blockLines, *block, remotes);
      block.reset();
      blockLines.clear();
      continue;
    }
    std::optional<std::vector<std::string>> parsed = _parseLine(body);
    if (!parsed || parsed->empty()) continue;
    std::span<const std::string> parameters(*parsed);
    while (parameters.size() >= 2 && parameters[0] == "setenv" && parameters[1] == "opt") {
      parameters = parameters.subspan(2);
    }
    if (parameters.empty()) continue;
    const std::string name = _withoutDashes(parameters[0]);
    if (parameters.size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
      const std::string tag = name.substr(1, name.size() - 2);
      if (tag == "connection" && !block) {
        block = global;
        anyBlock = true;
      } else {
        skipUntil = "</" + tag + ">";
      }
      continue;
    }
    RemoteDefaults& defaults = block ? *block : global;
    if (parameters.size() < 2) continue;
    if (name == "port" || name == "rport") {
      defaults.port = parameters[1];
    } else if (name == "proto") {
      defaults.tcp = _isTcp(parameters[1]);
    } else if (name == "remote") {
      RemoteLine line{parameters[1], std::nullopt, std::nullopt};
      if (parameters.size() > 2) line.port = parameters[2];
      if (parameters.size() > 3) line.tcp = _isTcp(parameters[3]);
      (block ? blockLines : globalLines).push_back(std::move(line));
    }
  }
  // Without connection blocks, every "remote" takes the settings in force at the end.
  if (!anyBlock) _addRemotes(globalLines, global, remotes);
  return remotes;
}

}  // namespace zolvo
