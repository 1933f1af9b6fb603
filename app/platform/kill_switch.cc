#include "platform/kill_switch.h"

#include <glib.h>

#include <regex>
#include <sstream>

#include "async/net.h"
#include "async/process.h"
#include "core/openvpn_config.h"
#include "models/errors.h"
#include "platform/core_gate.h"

namespace zolvo {

namespace {

const std::vector<std::string> kBothProtocols = {"tcp", "udp"};

std::vector<std::string> _words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

std::optional<std::uint16_t> _port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// OpenVPN's remotes, as OpenVPN reads them, and the proxies it goes through in the service's
// text.
std::vector<RouteServer> _openVpnServers(const EndpointConfig& exit) {
  const std::string text = exit.str("ovpn");
  std::istringstream lines(text);
  std::vector<RouteServer> servers;
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> words = _words(line);
    if (words.size() < 2 || (words[0] != "http-proxy" && words[0] != "socks-proxy")) continue;
    const std::string proxyPort = words.size() > 2 ? words[2] : "1080";
    if (auto number = _port(proxyPort)) servers.push_back({words[1], *number, {"tcp"}});
  }
  for (OvpnRemote& remote : ovpnRemotes(text)) {
    servers.push_back({std::move(remote.host),
                       remote.port,
                       {remote.tcp ? std::string("tcp") : std::string("udp")}});
  }
  if (servers.empty()) {
    servers.push_back({exit.address, static_cast<std::uint16_t>(exit.port), kBothProtocols});
  }
  return servers;
}

std::string _lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
  const std::size_t start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

async::Task<std::string> _readAll(std::shared_ptr<async::Process> process,
                                  async::ProcessPipe pipe) {
  std::string text;
  while (auto chunk = co_await process->readChunk(pipe)) text += *chunk;
  co_return text;
}

}  // namespace

std::vector<RouteServer> routeServers(const ConnectRequest& request) {
  const std::vector<EndpointConfig> xrayHops = request.xrayHops();
  if (!xrayHops.empty()) {
    const EndpointConfig& first = xrayHops.front();
    return {{first.address, static_cast<std::uint16_t>(first.port), kBothProtocols}};
  }
  return _openVpnServers(request.exit());
}

std::vector<std::string> routeDirectNetworks(const ConnectRequest& request) {
  std::vector<std::string> networks;
  if (!request.usesOpenVpn() || request.routing.mode != RoutingMode::ruDirect) return networks;
  for (const auto* list : {&request.directCidrs, &request.routing.directIps}) {
    for (const std::string& network : *list) {
      if (detail::_cidrToRoute(network)) networks.push_back(network);
    }
  }
  return networks;
}

std::optional<std::string> openVpnDevice(std::string_view line) {
  static const std::regex opened("(?:TUN/TAP|DCO) device ([^ ]+) opened");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(line.begin(), line.end(), match, opened)) return std::nullopt;
  return match[1].str();
}

std::vector<std::string> blockArguments(const BlockShape& shape) {
  std::vector<std::string> arguments = {"set", "--mark", std::to_string(kTunnelMark)};
  auto add = [&](const char* option, std::string value) {
    arguments.emplace_back(option);
    arguments.push_back(std::move(value));
  };
  if (shape.interfaceName) add("--interface", *shape.interfaceName);
  if (shape.allowLan) arguments.emplace_back("--lan");
  for (const RouteServer& server : shape.servers) {
    for (const std::string& protocol : server.protocols) {
      add("--server", protocol + "," + server.host + "," + std::to_string(server.port));
    }
  }
  for (const std::string& network : shape.directNetworks) add("--direct", network);
  return arguments;
}

async::Task<void> KillSwitch::set(BlockShape shape) {
  shape.servers = co_await _addresses(std::move(shape.servers));
  // Without the block the user's choice cannot hold; they may connect without it.
  co_await _run(blockArguments(shape),
                std::string("Не удалось включить блокировку интернета без VPN"),
                std::string(". Переустановите пакет Zolvo VPN или выключите «Блокировать "
                            "интернет без VPN» в настройках маршрутизации"));
}

async::Task<void> KillSwitch::lift() {
  std::vector<std::string> lift(1, "lift");
  co_await _run(std::move(lift), std::string("Не удалось снять блокировку интернета"));
}

async::Task<bool> KillSwitch::inPlace() {
  std::vector<std::string> show(1, "show");
  const std::string shown =
      co_await _run(std::move(show), std::string("Не удалось узнать, заблокирован ли интернет"));
  co_return shown.starts_with("on");
}

async::Task<std::vector<RouteServer>> KillSwitch::_addresses(std::vector<RouteServer> servers) {
  std::vector<RouteServer> resolved;
  for (RouteServer& server : servers) {
    std::vector<std::string> addresses;
    if (g_hostname_is_ip_address(server.host.c_str())) {
      addresses.push_back(server.host);
    } else {
      try {
        addresses = co_await async::resolveHost(server.host);
        _resolved[server.host] = addresses;
      } catch (const std::exception& e) {
        g_message("kill switch: %s not resolved: %s", server.host.c_str(), e.what());
        if (auto known = _resolved.find(server.host); known != _resolved.end()) {
          addresses = known->second;
        }
      }
      if (addresses.empty()) {
        throw AppException("Не удалось включить блокировку интернета без VPN: адрес сервера " +
                           server.host + " не найден");
      }
    }
    for (std::string& address : addresses) {
      resolved.push_back({std::move(address), server.port, server.protocols});
    }
  }
  co_return resolved;
}

async::Task<std::string> KillSwitch::_run(std::vector<std::string> arguments, std::string failure,
                                          std::string advice) {
  // The one start of the helper: through the gate, which lets only the allowed users in.
  arguments.insert(arguments.begin(), "kill-switch");
  async::ProcessOptions options{.argv = guardedCommand(_cores, std::move(arguments)),
                                .environment = {},
                                .workingDirectory = {}};
  std::shared_ptr<async::Process> helper;
  try {
    helper = async::Process::start(options);
  } catch (const std::exception& e) {
    throw AppException(failure + ": " + e.what() + advice);
  }
  const std::string output = co_await _readAll(helper, async::ProcessPipe::out);
  const std::string errors = co_await _readAll(helper, async::ProcessPipe::err);
  const int code = co_await helper->exit();
  // The gate's refusal, or the helper's own where its modes let the user reach it.
  if (code == kGateRefused) throw AppException(gateRefusedText());
  if (code != 0) {
    const std::string why = _lastLine(errors);
    throw AppException(failure + ": " + (why.empty() ? "код " + std::to_string(code) : why) +
                       advice);
  }
  co_return output;
}

}  // namespace zolvo
