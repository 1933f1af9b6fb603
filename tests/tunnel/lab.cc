#include "lab.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <glib.h>

namespace zolvo::tunnel {

namespace {

const std::string kCores = ZOLVO_CORES_DIR;

std::string _hex(int digits) {
  std::string text;
  for (int i = 0; i < digits; ++i) text += "0123456789abcdef"[g_random_int_range(0, 16)];
  return text;
}

std::string _uuid() {
  gchar* uuid = g_uuid_string_random();
  std::string text(uuid);
  g_free(uuid);
  return text;
}

// A fresh X25519 key pair (private, public) as base64 of the raw 32 bytes; Reality writes it
// in the URL alphabet without padding.
std::pair<std::string, std::string> _x25519(const std::string& dir, bool urlAlphabet) {
  const std::string key = dir + "/x25519-" + _hex(8);
  check({"openssl", "genpkey", "-algorithm", "X25519", "-outform", "DER", "-out", key + ".der"});
  check({"openssl", "pkey", "-inform", "DER", "-in", key + ".der", "-pubout", "-outform", "DER",
         "-out", key + ".pub.der"});
  auto encode = [&](const std::string& der) {
    const std::string raw = der.substr(der.size() - 32);
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
    std::string encoded(text);
    g_free(text);
    if (urlAlphabet) {
      for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
      encoded.erase(encoded.find_last_not_of('=') + 1);
    }
    return encoded;
  };
  return {encode(readText(key + ".der")), encode(readText(key + ".pub.der"))};
}

// "Private networks" without the lab's ranges, so that Xray sends the lab's traffic through the
// tunnel instead of straight to its destination.
constexpr const char* kPrivateWithoutLab =
    "0.0.0.0/8\n100.64.0.0/10\n127.0.0.0/8\n169.254.0.0/16\n172.16.0.0/12\n192.168.0.0/16\n"
    "224.0.0.0/4\n240.0.0.0/4\n::1/128\nfc00::/7\nfe80::/10\n";

// `name`.crt and `name`.key in `dir`, issued by the lab's authority there for `altName`
// ("DNS:..." or "IP:...").
void _makeCertificate(const std::string& dir, const std::string& name, const std::string& usage,
                      const std::string& altName) {
  const std::string base = dir + "/" + name;
  check({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-subj", "/CN=" + name, "-keyout", base + ".key", "-out", base + ".csr"});
  writeText(base + ".ext", "subjectAltName=" + altName +
                               "\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=" + usage +
                               "\n");
  check({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.crt", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out",
         base + ".crt"});
}

}  // namespace

std::string labUnavailableReason(LabOptions options) {
  if (geteuid() != 0) return "network namespaces need root";
  for (const char* program : {"sing-box", "geodat", "xray"}) {
    if (!options.xray && std::string(program) == "xray") continue;
    if (kCores.empty() ||
        !g_file_test((kCores + "/" + program).c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
      return std::string(program) + " not found in ZOLVO_CORES_DIR (\"" + kCores + "\")";
    }
  }
  for (const char* program : {"ip", "openssl", "openvpn", "setpriv"}) {
    if (programPath(program).empty()) return std::string(program) + " is not installed";
  }
  return "";
}

Lab::Lab(LabOptions options) {
  const std::string id = _hex(6);
  _world.clientNs = "zolvo-" + id + "-c";
  _world.serverNs = "zolvo-" + id + "-s";
  const std::string subnet = "10." + std::to_string(g_random_int_range(64, 192)) + "." +
                             std::to_string(g_random_int_range(0, 256)) + ".";
  _world.clientAddress = subnet + "2";
  _world.serverAddress = subnet + "1";
  _world.hostAddress = "203.0.113." + std::to_string(g_random_int_range(1, 255));
  const std::string pools = "10." + std::to_string(g_random_int_range(192, 250)) + ".";
  const int pool = g_random_int_range(0, 255);
  _world.openVpnPoolPrefix = pools + std::to_string(pool) + ".";
  _world.openVpnUdpPoolPrefix = pools + std::to_string(pool + 1) + ".";
  _world.serverAccessLog = _dir.file("xray-server-access.log");
  _worldFile = _dir.file("world.json");
  try {
    _makeNamespaces();
    _makeCores();
    _makeAuthority();
    const std::string tls = _dir.file("tls");
    _servers.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", _world.serverNs, TUNNEL_HTTP_HOST,
                                 _world.hostAddress, std::to_string(kWebPort), tls + "/host.crt",
                                 tls + "/host.key"},
        _dir.file("http-host.log")));
    _servers.back()->waitFor("ready");
    if (options.xray) _startXray();
    if (options.openvpn) _startOpenVpn();
    writeText(_worldFile, _world.toJson().dump());
  } catch (...) {
    // No destructor runs for a lab that failed halfway.
    _cleanUp();
    throw;
  }
}

Lab::~Lab() {
  _cleanUp();
}

void Lab::_cleanUp() {
  _servers.clear();
  if (_clientMade) {
    // Whatever a failed test left behind in the client namespace ends with it.
    for (int pid : clientPids()) kill(pid, SIGTERM);
    run({"ip", "netns", "del", _world.clientNs});
  }
  if (_serverMade) run({"ip", "netns", "del", _world.serverNs});
  _clientMade = _serverMade = false;
}

void Lab::_makeNamespaces() {
  const std::string& c = _world.clientNs;
  const std::string& s = _world.serverNs;
  check({"ip", "netns", "add", c});
  _clientMade = true;
  check({"ip", "netns", "add", s});
  _serverMade = true;
  const std::string veth = "zv" + c.substr(6, 6);
  // Made inside the namespaces: the machine's own never sees these interfaces.
  check({"ip", "-n", c, "link", "add", veth + "c", "type", "veth", "peer", "name", veth + "s",
         "netns", s});
  check({"ip", "-n", c, "addr", "add", _world.clientAddress + "/24", "dev", veth + "c"});
  check({"ip", "-n", s, "addr", "add", _world.serverAddress + "/24", "dev", veth + "s"});
  // The web host's address lives on the server's loopback: reachable only through the server.
  check({"ip", "-n", s, "addr", "add", _world.hostAddress + "/32", "dev", "lo"});
  for (const auto& [ns, link] : {std::pair{c, veth + "c"}, {s, veth + "s"}}) {
    check({"ip", "-n", ns, "link", "set", link, "up"});
    check({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
  // OpenVPN's net_gateway routes need a default gateway; it leads into the server namespace,
  // which has no way out.
  check({"ip", "-n", c, "route", "add", "default", "via", _world.serverAddress});
}

void Lab::_makeCores() {
  _world.coresDir = _dir.file("cores");
  std::filesystem::create_directories(_world.coresDir);
  // The engine's Xray trusts the lab's authority through the shim; sing-box is the real one.
  if (std::filesystem::exists(kCores + "/xray")) {
    std::filesystem::create_symlink(TUNNEL_XRAY_SHIM, _world.coresDir + "/xray");
  }
  if (std::filesystem::exists(kCores + "/sing-box")) {
    std::filesystem::create_symlink(kCores + "/sing-box", _world.coresDir + "/sing-box");
  }
  // A copy, not a link: the guard starts sing-box from the folder it runs from.
  std::filesystem::copy_file(TUNNEL_CORE_GUARD, _world.coresDir + "/core-guard");
  std::filesystem::create_symlink(TUNNEL_KILL_SWITCH, _world.coresDir + "/kill-switch");
  writeText(_dir.file("private.txt"), kPrivateWithoutLab);
  check({kCores + "/geodat", "geoip", "-o", _world.coresDir + "/geoip.dat",
         "private=" + _dir.file("private.txt")});
  if (std::filesystem::exists(kCores + "/geosite.dat")) {
    std::filesystem::copy_file(kCores + "/geosite.dat", _world.coresDir + "/geosite.dat");
  }
}

void Lab::_makeAuthority() {
  const std::string tls = _dir.file("tls");
  std::filesystem::create_directories(tls);
  check({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-days",
         "2",
         "-subj",
         "/CN=Zolvo Lab CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign",
         "-keyout",
         tls + "/ca.key",
         "-out",
         tls + "/ca.crt"});
  _makeCertificate(tls, "server", "serverAuth", "DNS:" + std::string(kTlsName));
  _makeCertificate(tls, "host", "serverAuth", "IP:" + _world.hostAddress);
  _world.caFile = tls + "/ca.crt";
}

void Lab::_startXray() {
  const std::string tls = _dir.file("tls");
  const std::string xray = kCores + "/xray";
  const auto [realityPrivate, realityPublic] = _x25519(tls, true);
  const auto [wgServerPrivate, wgServerPublic] = _x25519(tls, false);
  const auto [wgClientPrivate, wgClientPublic] = _x25519(tls, false);
  _world.realityPublicKey = realityPublic;
  _world.realityShortId = _hex(8);
  _world.wgClientPrivateKey = wgClientPrivate;
  _world.wgServerPublicKey = wgServerPublic;
  _world.realityUuid = _uuid();
  _world.xhttpUuid = _uuid();
  _world.wsUuid = _uuid();

  const std::string& at = _world.serverAddress;
  const Json certificates =
      Json::array({{{"certificateFile", tls + "/server.crt"}, {"keyFile", tls + "/server.key"}}});
  auto vless = [](const std::string& tag, int port, const std::string& address,
                  const std::string& uuid, Json client, Json stream) {
    client["id"] = uuid;
    return Json{{"tag", tag},
                {"listen", address},
                {"port", port},
                {"protocol", "vless"},
                {"settings", {{"clients", Json::array({client})}, {"decryption", "none"}}},
                {"streamSettings", stream}};
  };
  Json inbounds = Json::array({
      vless("reality-in", kRealityPort, at, _world.realityUuid, {{"flow", "xtls-rprx-vision"}},
            {{"network", "tcp"},
             {"security", "reality"},
             {"realitySettings",
              {{"dest", at + ":" + std::to_string(kWsPort)},
               {"serverNames", {kRealityName}},
               {"privateKey", realityPrivate},
               {"shortIds", {_world.realityShortId}}}}}),
      vless("xhttp-in", kXhttpPort, at, _world.xhttpUuid, Json::object(),
            {{"network", "xhttp"},
             {"xhttpSettings", {{"path", "/xh"}}},
             {"security", "tls"},
             {"tlsSettings", {{"certificates", certificates}, {"alpn", {"h2", "http/1.1"}}}}}),
      vless("ws-in", kWsPort, at, _world.wsUuid, Json::object(),
            {{"network", "ws"},
             {"wsSettings", {{"path", "/ws"}}},
             {"security", "tls"},
             {"tlsSettings", {{"certificates", certificates}, {"alpn", {"http/1.1"}}}}}),
      {{"tag", "wg-in"},
       {"listen", at},
       {"port", kWireGuardPort},
       {"protocol", "wireguard"},
       {"settings",
        {{"secretKey", wgServerPrivate},
         {"peers",
          Json::array({{{"publicKey", wgClientPublic}, {"allowedIPs", {"10.66.66.2/32"}}}})}}}},
  });
  // Only the lab's own addresses are served; everything else is dropped. Behind these inbounds
  // freedom refuses private and reserved addresses unless they are allowed by name.
  const Json labAddresses = {at + "/32", _world.hostAddress + "/32"};
  Json server = {
      {"log", {{"loglevel", "info"}, {"access", _world.serverAccessLog}}},
      {"inbounds", inbounds},
      {"outbounds",
       Json::array(
           {{{"tag", "block"}, {"protocol", "blackhole"}},
            {{"tag", "direct"},
             {"protocol", "freedom"},
             {"settings",
              {{"finalRules", Json::array({{{"action", "allow"}, {"ip", labAddresses}}})}}}}})},
      {"routing",
       {{"rules",
         Json::array({{{"type", "field"}, {"ip", labAddresses}, {"outboundTag", "direct"}}})}}},
  };
  writeText(_dir.file("xray-server.json"), server.dump());
  _servers.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", _world.serverNs, xray, "run", "-c",
                               _dir.file("xray-server.json")},
      _dir.file("xray-server.log")));
  _servers.back()->waitFor("started");
}

void Lab::_startOpenVpn() {
  const std::string tls = _dir.file("tls");
  const std::string& at = _world.serverAddress;
  _makeCertificate(tls, "client", "clientAuth", "DNS:client.test");
  // Over TCP, and over UDP, where a client's exit notification counts: this server pushes one
  // that would keep a client up for a minute after it was told to end.
  auto server = [&](const std::string& name, const std::string& proto, int port,
                    const std::string& pool, const std::string& extra) {
    writeText(_dir.file(name + ".conf"),
              "port " + std::to_string(port) + "\nlocal " + at + "\nproto " + proto +
                  "\ndev tun\nca " + tls + "/ca.crt\ncert " + tls + "/server.crt\nkey " + tls +
                  "/server.key\ndh none\ntopology subnet\nserver " + pool +
                  "0 255.255.255.0\npush \"redirect-gateway def1\"\nkeepalive 10 60\n" + extra +
                  "verb 3\n");
    _servers.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", _world.serverNs, "openvpn", "--config",
                                 _dir.file(name + ".conf")},
        _dir.file(name + ".log")));
    _servers.back()->waitFor("Initialization Sequence Completed");
  };
  server("openvpn-server", "tcp-server", kOpenVpnPort, _world.openVpnPoolPrefix, "");
  server("openvpn-udp-server", "udp", kOpenVpnUdpPort, _world.openVpnUdpPoolPrefix,
         "push \"explicit-exit-notify 60\"\n");
  _world.ovpnClient =
      "client\ndev tun\nproto tcp-client\nremote " + at + " " + std::to_string(kOpenVpnPort) +
      "\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" + readText(tls + "/ca.crt") +
      "</ca>\n<cert>\n" + readText(tls + "/client.crt") + "</cert>\n<key>\n" +
      readText(tls + "/client.key") + "</key>\n";
}

std::vector<int> Lab::clientPids() const {
  std::vector<int> pids;
  std::istringstream lines(run({"ip", "netns", "pids", _world.clientNs}).output);
  for (int pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

std::string Lab::clientTunInterfaces() const {
  return run({"ip", "-n", _world.clientNs, "-o", "link", "show", "type", "tun"}).output;
}

std::string Lab::clientRules() const {
  return check({"ip", "-n", _world.clientNs, "rule", "show"}) +
         check({"ip", "-n", _world.clientNs, "-6", "rule", "show"});
}

}  // namespace zolvo::tunnel
