#include "core/openvpn_config.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "core/local_proxy.h"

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

// Directives that the service's text may not carry. Names starting with "management" are
// matched as a family: the client owns the management interface; so are the "show-*" modes.
constexpr std::array<std::string_view, 35> kForbidden = {
    // run programs or load code
    "script-security", "up", "down", "route-up", "route-pre-down", "ipchange", "iproute",
    "client-connect", "client-disconnect", "learn-address", "auth-user-pass-verify", "tls-verify",
    "tls-crypt-v2-verify", "plugin", "dns-updown", "engine", "providers", "pkcs11-providers",
    // include another file, or write or open files as root
    "config", "writepid", "status", "replay-persist", "tls-export-cert", "dev-node",
    "ifconfig-pool-persist", "log", "log-append",
    // detach from or redirect the output the engine reads
    "syslog", "daemon", "inetd",
    // one-shot modes that are no client run; mktun leaves an interface behind
    "mktun", "rmtun", "genkey", "test-crypto", "help"};

bool _isForbiddenName(std::string_view name) {
  return name.starts_with("management") || name.starts_with("show-") ||
         std::find(kForbidden.begin(), kForbidden.end(), name) != kForbidden.end();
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
  enum Kind { keep, drop, shorten } kind = keep;
  std::string what;      // for the list of dropped directives
  std::size_t kept = 0;  // for shorten: the parameters that stay
};

// A directive that can name a local file of credentials: the file's position among the
// parameters (the name is 0) and the words that stand there instead of a file.
struct CredentialsFile {
  std::string_view name;
  std::size_t position;
  std::initializer_list<std::string_view> noFile;
  bool harmlessWithoutIt;  // the line may stay, cut before the file
};
const std::array<CredentialsFile, 5> kCredentialsFiles = {{
    {"auth-user-pass", 1, {"stdin"}, false},
    {"http-proxy-user-pass", 1, {"stdin"}, false},
    {"askpass", 1, {"stdin"}, false},
    {"http-proxy", 3, {"auto", "auto-nct", "stdin"}, true},
    {"socks-proxy", 3, {"stdin"}, true},
}};

Verdict _verdict(std::span<const std::string> parameters, bool viaXray) {
  // "setenv opt X ..." is processed as the directive X.
  std::string prefix;
  std::size_t skipped = 0;
  while (parameters.size() >= 2 && parameters[0] == "setenv" && parameters[1] == "opt") {
    prefix += "setenv opt ";
    parameters = parameters.subspan(2);
    skipped += 2;
  }
  if (parameters.empty()) return {};
  const std::string name = _withoutDashes(parameters[0]);
  if (_isForbiddenName(name)) return {Verdict::drop, prefix + name};
  // The client's own proxy carries the route through Xray; a second one would skip the chain.
  if (viaXray && (name == "socks-proxy" || name == "http-proxy")) {
    return {Verdict::drop, prefix + name + " (маршрут идёт через Xray)"};
  }
  // Credentials read from a local file would be sent to the server or to its proxy.
  for (const CredentialsFile& file : kCredentialsFiles) {
    if (name != file.name || parameters.size() <= file.position) continue;
    const std::string& argument = parameters[file.position];
    if (std::find(file.noFile.begin(), file.noFile.end(), argument) != file.noFile.end()) continue;
    if (!file.harmlessWithoutIt) return {Verdict::drop, prefix + name};
    return {Verdict::shorten, prefix + name + " (файл учётных данных)", skipped + file.position};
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

class Cleaner {
 public:
  // `throughXray`: the client's settings that every connection must use when the route goes
  // through Xray; empty otherwise.
  Cleaner(std::string_view text, std::string throughXray, std::vector<std::string>& dropped)
      : _lines(_splitLines(text)),
        _blank(_lines.size(), false),
        _replaced(_lines.size()),
        _throughXray(std::move(throughXray)),
        _viaXray(!_throughXray.empty()),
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
      } else if (verdict.kind == Verdict::shorten) {
        std::string shortened = _line(std::span(*parameters).first(verdict.kept));
        // Quoting can lengthen the line beyond what OpenVPN reads whole.
        if (shortened.size() > kMaxLineLength) {
          _drop(i, i, verdict.what);
        } else {
          _replaced[i] = std::move(shortened);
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
    if (_isForbiddenName(tag)) {
      _drop(open, close, "<" + tag + ">");
    } else if (tag == "connection") {
      _directives(open + 1, close);
      // A connection block keeps the settings in force where it stands, so the client's
      // settings after the service's text would not reach it.
      if (_viaXray) {
        _replaced[close] = _throughXray + std::string(_lines[close].body);
      }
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
  std::string _throughXray;
  bool _viaXray;
  std::vector<std::string>& _dropped;
};

// A file path as one OpenVPN parameter.
std::string _quoted(std::string_view path) {
  if (path.empty() || path.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    throw ArgumentError("Путь к файлу пароля OpenVPN нельзя записать в конфигурацию");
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
                     bool viaXray, std::string_view managementPasswordFile,
                     std::string_view socksAuthFile) {
  std::string management = "management 127.0.0.1 17505 " + _quoted(managementPasswordFile);
  // Xray's SOCKS entry takes only the client's login, which OpenVPN reads from the file.
  std::string socks = "socks-proxy 127.0.0.1 " + std::to_string(kSocksPort) + " " +
                      (viaXray ? _quoted(socksAuthFile) : std::string());
  if (management.size() > kMaxLineLength || socks.size() > kMaxLineLength) {
    throw ArgumentError("Путь к файлу пароля OpenVPN нельзя записать в конфигурацию");
  }
  const std::string throughXray = viaXray ? "proto tcp-client\n" + socks + "\n" : "";

  OvpnConfig config;
  config.text = Cleaner(exit.str("ovpn"), throughXray, config.droppedDirectives).run();
  std::string& text = config.text;
  text += "\n# --- добавлено клиентом ---\n";
  // OpenVPN connects to the client's management listener and ends when that connection does.
  text += management + "\nmanagement-client\n";
  text += throughXray;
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

std::string newManagementPassword() {
  return randomHex(16);
}

}  // namespace zolvo
