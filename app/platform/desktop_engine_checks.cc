// Proof that traffic flows before `connected`, and the diagnosis and logs for reports.

#include "platform/desktop_engine.h"
#include "platform/program_logs.h"

namespace zolvo {

namespace {

constexpr int kCheckAttempts = 2;

}  // namespace

std::string DesktopVpnEngine::_logsPathText() const {
  return _logsDir ? *_logsDir : "—";
}

async::Task<void> DesktopVpnEngine::_checkTunnel(AttemptRef attempt) {
  const LocalProxy xray{.port = kHttpPort, .login = attempt->proxyLogin};
  for (int round = 0; round < kCheckAttempts; ++round) {
    try {
      const int status = co_await fetchStatus(_probes.connectivityUrl, xray);
      if (status < 500) co_return;
    } catch (const std::exception&) {
    }
  }
  throw AppException(
      "Нет связи с VPN-сервером: он недоступен из вашей сети или заблокирован. Попробуйте "
      "другой сервер. Журнал: " +
      _logsPathText());
}

async::Task<void> DesktopVpnEngine::_checkSystemPath() {
  for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
    if ((co_await httpProbe(_probes.connectivityUrl)).ok) co_return;
  }
  const Probe dns = co_await dnsProbe(_probes.probeHost);
  if (dns.ok) {
    throw AppException(
        "VPN-сервер доступен, но трафик системы не проходит через туннель. Возможно, мешает "
        "другой VPN, прокси или антивирус. Журнал: " +
        _logsPathText());
  }
  throw AppException("VPN-сервер доступен, но не работает DNS (" + dns.detail +
                     "). Журнал: " + _logsPathText());
}

async::Task<Diagnosis> DesktopVpnEngine::diagnose() {
  const std::optional<ConnectRequest> request = this->request();
  // The request is the current attempt's, whose login Xray's HTTP entry takes.
  const bool viaXray = request && _current && !request->xrayHops().empty();
  std::optional<LocalProxy> entry;
  if (viaXray) entry = LocalProxy{.port = kHttpPort, .login = _current->proxyLogin};
  std::optional<Probe> xray;
  if (entry) xray = co_await httpProbe(_probes.connectivityUrl, entry);
  const std::string ip = co_await externalIp(_probes.ipEchoUrl, entry);
  const Probe dns = co_await dnsProbe(_probes.probeHost);
  const Probe system = co_await httpProbe(_probes.connectivityUrl);

  Diagnosis diagnosis;
  if (xray && !xray->ok) {
    diagnosis.summary = "нет связи с VPN-сервером (" + xray->detail + ")";
  } else if (!dns.ok) {
    diagnosis.summary = "сервер доступен, но не работает DNS";
  } else if (!system.ok) {
    diagnosis.summary = "сервер доступен, но трафик системы не идёт в туннель";
  } else {
    diagnosis.summary = "IP " + ip + " · " + std::to_string(system.elapsedMs) + " мс";
  }
  diagnosis.ok = (!xray || xray->ok) && dns.ok && system.ok;

  std::string& details = diagnosis.details;
  details += "Система: " + systemDescription() + "\n";
  details += "Маршрут: " + (request ? describeHops(request->hops) : "—") + "\n";
  details +=
      "Маршрутизация: " + (request ? std::string(label(request->routing.mode)) : std::string("—")) +
      "\n";
  details += "Проверка через Xray (сервер → интернет): " +
             (xray ? xray->text() : std::string("не используется (OpenVPN)")) + "\n";
  details += "Внешний IP через туннель: " + ip + "\n";
  details += "DNS системы (отвечает sing-box): " + dns.text() + "\n";
  details += "Проверка как у браузера (через TUN): " + system.text() + "\n";
  details += "Сетевые адаптеры:\n  " + interfaces() + "\n";
  co_return diagnosis;
}

std::vector<std::string> DesktopVpnEngine::_secrets() const {
  std::vector<std::string> secrets;
  if (_current) secrets = {_current->proxyLogin.user, _current->proxyLogin.password};
  if (!request()) return secrets;
  for (const EndpointConfig& hop : request()->hops) {
    for (std::string& value : hop.credentials()) secrets.push_back(std::move(value));
  }
  return secrets;
}

std::vector<std::string> DesktopVpnEngine::_shownInReports() const {
  // What the configurations name themselves: the TUN's addresses and the resolvers.
  std::vector<std::string> shown = {"172.19.0.1", "fdfe:dcba:9876::1", "1.1.1.1", "77.88.8.8"};
  if (!request()) return shown;
  // The route's servers, which the service gave.
  for (const EndpointConfig& hop : request()->hops) {
    shown.push_back(hop.address);
    for (const char* name : {"sni", "host"}) {
      try {
        shown.push_back(hop.str(name));
      } catch (const FormatError&) {
      }
    }
  }
  return shown;
}

async::Task<std::string> DesktopVpnEngine::collectLogs() {
  const std::string dir = _logsDir ? *_logsDir : _support + "/logs";
  co_return co_await collectLogText(dir, _secrets(), _shownInReports());
}

}  // namespace zolvo
