#include "platform/log_privacy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>

#include <gio/gio.h>

namespace zolvo {

namespace {

constexpr std::string_view kMasked = "[скрыто]";

// Where Xray writes a destination, the next word is one even without a dot ("intranet"):
// "sniffed domain: NAME", "Host [NAME:80]", and Go's resolver errors, "lookup NAME on SERVER"
// and "lookup NAME: ...".
constexpr std::array<std::string_view, 3> kDestinationBefore = {"domain: ", "domain ", "Host ["};
constexpr std::string_view kLookup = "lookup ";
// Names of files that the programs mention, not hosts.
constexpr std::array<std::string_view, 9> kFileTypes = {"dat", "json", "log", "ovpn", "txt",
                                                        "pem", "crt",  "go",  "conf"};
// An IPv6 address is at most this long ("ffff:...:255.255.255.255").
constexpr std::size_t kLongestIpv6 = 45;

bool _isLabelCharacter(char c) {
  return g_ascii_isalnum(c) || c == '-' || c == '_';
}

bool _isNameCharacter(char c) {
  return _isLabelCharacter(c) || c == '.';
}

bool _isIpv6Character(char c) {
  return g_ascii_isxdigit(c) || c == ':' || c == '.';
}

bool _isIpv4(std::string_view text) {
  in_addr address{};
  return std::count(text.begin(), text.end(), '.') == 3 &&
         inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool _isIpv6(std::string_view text) {
  in6_addr address{};
  return text.size() <= kLongestIpv6 && std::count(text.begin(), text.end(), ':') >= 2 &&
         inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// Two labels or more, the last a top-level domain: letters (not in camelCase, as Xray writes its
// settings, "freedom.domainStrategy"), or an internationalised one; file names are not hosts.
bool _isDomain(std::string_view text) {
  const std::size_t lastDot = text.rfind('.');
  if (lastDot == std::string_view::npos) return false;
  for (std::size_t start = 0; start <= lastDot;) {
    const std::size_t dot = text.find('.', start);
    if (dot == start) return false;  // an empty label
    start = dot + 1;
  }
  const std::string_view top = text.substr(lastDot + 1);
  if (top.starts_with("xn--")) return true;
  if (top.size() < 2 ||
      !std::all_of(top.begin(), top.end(), [](char c) { return g_ascii_isalpha(c); }))
    return false;
  for (std::size_t i = 1; i < top.size(); ++i) {
    if (g_ascii_islower(top[i - 1]) && g_ascii_isupper(top[i])) return false;
  }
  std::string lower(top);
  std::transform(lower.begin(), lower.end(), lower.begin(), g_ascii_tolower);
  return std::find(kFileTypes.begin(), kFileTypes.end(), lower) == kFileTypes.end();
}

// The form in which hosts are compared: an address as GLib writes it, a name in lower case
// without its final dot.
std::string _normalized(std::string_view host) {
  std::string text(host);
  if (GInetAddress* address = g_inet_address_new_from_string(text.c_str())) {
    gchar* written = g_inet_address_to_string(address);
    text = written;
    g_free(written);
    g_object_unref(address);
    return text;
  }
  while (text.ends_with('.')) text.pop_back();
  std::transform(text.begin(), text.end(), text.begin(), g_ascii_tolower);
  return text;
}

// Hosts that are no destination of the user's: this machine, "any", masks and broadcasts.
bool _namesNoDestination(std::string_view host) {
  if (host.starts_with("255.") || g_ascii_strcasecmp(std::string(host).c_str(), "localhost") == 0) {
    return true;
  }
  GInetAddress* address = g_inet_address_new_from_string(std::string(host).c_str());
  if (!address) return false;
  const bool own = g_inet_address_get_is_loopback(address) || g_inet_address_get_is_any(address);
  g_object_unref(address);
  return own;
}

class Masker {
 public:
  Masker(std::string_view text, const std::vector<std::string>& shown) : _text(text) {
    for (const std::string& host : shown) {
      if (!host.empty()) _shown.insert(_normalized(host));
    }
  }

  std::string run() {
    _out.reserve(_text.size());
    while (_at < _text.size()) _step();
    return std::move(_out);
  }

 private:
  void _step() {
    const char c = _text[_at];
    const char before = _at > 0 ? _text[_at - 1] : ' ';
    const bool wordStart = !_isNameCharacter(before);
    if (c == '[' && _bracketedIpv6()) return;
    if (c == '/' && wordStart && _text.substr(_at, 2) == "//") {
      _out += "//";
      _at += 2;
      _authority();
      return;
    }
    if (!wordStart || !(g_ascii_isalnum(c) || c == '_')) {
      _out += c;
      ++_at;
      return;
    }
    if (_ipv6()) return;
    const std::string_view word = _word();
    _at += word.size();
    const bool network = word.size() == 3 && (g_ascii_strncasecmp(word.data(), "tcp", 3) == 0 ||
                                              g_ascii_strncasecmp(word.data(), "udp", 3) == 0);
    if (network && _at < _text.size() && _text[_at] == ':') {
      // Xray's "tcp:HOST:PORT": whatever stands for the host is one.
      _out += word;
      _out += ':';
      ++_at;
      if (!(_at < _text.size() && _text[_at] == '[' && _bracketedIpv6())) _host(true);
      return;
    }
    _emitWord(word, _isDestinationWord(_at - word.size(), _at));
  }

  // "//HOST[:PORT][/PATH]", as in a URL or Xray's "//HOST:PORT" of a CONNECT; the path goes.
  void _authority() {
    if (!(_at < _text.size() && _text[_at] == '[' && _bracketedIpv6())) _host(true);
    while (_at < _text.size() && (_text[_at] == ':' || g_ascii_isdigit(_text[_at]))) {
      _out += _text[_at++];
    }
    if (_at >= _text.size() || _text[_at] != '/') return;
    std::size_t end = _at;
    while (end < _text.size() && !g_ascii_isspace(_text[end]) &&
           std::string_view("]\"'>)").find(_text[end]) == std::string_view::npos) {
      ++end;
    }
    _out += '/';
    _out += kMasked;
    _at = end;
  }

  // The word at the cursor as a host; any word when `destination`.
  void _host(bool destination) {
    if (_at >= _text.size() || !_isNameCharacter(_text[_at])) return;
    if (_ipv6()) return;
    const std::string_view word = _word();
    _at += word.size();
    _emitWord(word, destination);
  }

  void _emitWord(std::string_view word, bool destination) {
    // A final dot ends the name (DNS writes it) or the sentence; it stays.
    std::string_view name = word;
    while (name.ends_with('.')) name.remove_suffix(1);
    const std::size_t start = _at - word.size();
    const bool inPath =
        start > 0 && _text[start - 1] == '/' && !(start > 1 && _text[start - 2] == '/');
    const bool host =
        _isIpv4(name) || (!name.empty() && (destination || (!inPath && _isDomain(name))));
    if (host && !_isShown(name)) {
      _out += kMasked;
      _out += word.substr(name.size());
    } else {
      _out += word;
    }
  }

  std::string_view _word() const {
    std::size_t end = _at;
    while (end < _text.size() && _isNameCharacter(_text[end])) ++end;
    return _text.substr(_at, end - _at);
  }

  // A bare IPv6 address at the cursor, masked unless shown.
  bool _ipv6() {
    std::size_t end = _at;
    while (end < _text.size() && end - _at <= kLongestIpv6 && _isIpv6Character(_text[end])) ++end;
    std::string_view candidate = _text.substr(_at, end - _at);
    while (!candidate.empty() && (candidate.back() == ':' || candidate.back() == '.')) {
      candidate.remove_suffix(1);
    }
    if (!_isIpv6(candidate)) return false;
    _out += _isShown(candidate) ? candidate : kMasked;
    _at += candidate.size();
    return true;
  }

  // "[IPV6]" at the cursor, masked with its brackets unless shown.
  bool _bracketedIpv6() {
    const std::size_t length = _text.substr(_at, kLongestIpv6 + 2).find(']');
    if (length == std::string_view::npos) return false;
    const std::size_t close = _at + length;
    const std::string_view inner = _text.substr(_at + 1, close - _at - 1);
    if (!_isIpv6(inner)) return false;
    _out += _isShown(inner) ? _text.substr(_at, close + 1 - _at) : kMasked;
    _at = close + 1;
    return true;
  }

  // Whether the word in [start, end) stands where a destination does.
  bool _isDestinationWord(std::size_t start, std::size_t end) const {
    const std::string_view before = _text.substr(0, start);
    const std::string_view after = _text.substr(end);
    if (before.ends_with(kLookup)) return after.starts_with(" on ") || after.starts_with(":");
    return std::any_of(kDestinationBefore.begin(), kDestinationBefore.end(),
                       [&](std::string_view context) { return before.ends_with(context); });
  }

  bool _isShown(std::string_view host) const {
    return _namesNoDestination(host) || _shown.count(_normalized(host)) > 0;
  }

  std::string_view _text;
  std::set<std::string> _shown;
  std::string _out;
  std::size_t _at = 0;
};

}  // namespace

std::string withoutDestinations(std::string_view text, const std::vector<std::string>& shown) {
  return Masker(text, shown).run();
}

}  // namespace zolvo
