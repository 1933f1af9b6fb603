#pragma once

// The engine of the desktop: starts Xray, sing-box and OpenVPN as child processes, waits until
// each is ready, proves that traffic flows, supervises them and stops them again. A connect
// holds the generation it started with; every later connect or disconnect bumps it, and an
// attempt that finds it changed gives up without a word.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/completer.h"
#include "async/process.h"
#include "platform/diagnostics.h"
#include "platform/vpn_engine.h"

namespace zolvo {

class LogSink;

class DesktopVpnEngine : public BaseVpnEngine {
 public:
  // `supportDir` holds the configuration files and the logs; `coresDir` the programs.
  DesktopVpnEngine(std::string supportDir, std::string coresDir, ProbeTargets probes = {});

  async::Task<bool> prepare() override;
  async::Task<void> connect(ConnectRequest request) override;
  async::Task<void> disconnect() override;
  async::Task<Diagnosis> diagnose() override;
  async::Task<std::string> collectLogs() override;
  async::Task<void> rememberLastRequest(std::vector<EndpointConfig> hops, RoutingSettings routing,
                                        std::vector<std::string> directCidrs) override;

  const std::string& interfaceName() const { return _interfaceName; }
  std::shared_ptr<async::Process> xrayProcess() const { return _processOf(_xray); }
  std::shared_ptr<async::Process> singboxProcess() const { return _processOf(_singbox); }
  std::shared_ptr<async::Process> openvpnProcess() const { return _processOf(_openvpn); }
  const std::optional<std::string>& logsDir() const { return _logsDir; }

 private:
  // Thrown inside an attempt that a later connect or disconnect superseded; never shown.
  struct _Cancelled {};

  // A started program and the moment its watcher has written its last log line.
  struct Program {
    std::shared_ptr<async::Process> process;
    async::Completer<int> watched;
  };
  using ProgramRef = std::shared_ptr<Program>;

  static std::shared_ptr<async::Process> _processOf(const ProgramRef& program) {
    return program ? program->process : nullptr;
  }

  // desktop_engine.cc: the connect sequence and the Xray and sing-box steps.
  async::Task<void> _attempt(ConnectRequest request, std::uint64_t g);
  std::string _prepareSupportDir();
  void _ensureCurrent(std::uint64_t g) const;
  async::Task<void> _startXray(std::string supportDir, Json document, std::uint64_t g);
  async::Task<void> _waitPort();
  async::Task<void> _startSingbox(std::string supportDir, std::uint64_t g);
  async::Task<bool> _waitTun(std::shared_ptr<async::Process> process);
  std::optional<std::string> _lastSingboxError() const;
  async::ProcessOptions _xrayOptions(const std::string& config) const;
  async::ProcessOptions _singboxOptions(const std::string& config) const;
  async::ProcessOptions _openVpnOptions(const std::string& program, const std::string& config,
                                        bool elevate) const;
  std::shared_ptr<async::Process> _own(std::shared_ptr<async::Process> process, std::uint64_t g);
  std::string _coresDir() const { return _cores; }
  std::string _core(const std::string& name) const { return _cores + "/" + name; }

  // desktop_engine_supervision.cc: logs, exits and stopping.
  // Stores the process in its field and starts watching it.
  ProgramRef _adopt(std::shared_ptr<async::Process> process, const std::string& name);
  void _watch(ProgramRef program, std::string name);
  async::Task<void> _supervise(ProgramRef program, std::string name);
  ProgramRef& _field(const std::string& name);
  std::shared_ptr<LogSink> _openLog(const std::string& name) const;
  async::Task<void> _killAll();
  // True when the watchers of all `programs` (none counts as done) finished within `limit`.
  static async::Task<bool> _watchedWithin(std::vector<ProgramRef> programs,
                                          std::chrono::milliseconds limit);

  // desktop_engine_openvpn.cc.
  async::Task<void> _startOpenVpn(std::string supportDir, ConnectRequest request, std::uint64_t g);
  async::Task<void> _readOpenVpnOutput(ProgramRef program, async::Completer<void> result,
                                       std::uint64_t g);
  std::string _findOpenVpn() const;
  async::Task<bool> _isRoot();
  async::Task<void> _stopOpenVpn();

  // desktop_engine_checks.cc.
  async::Task<void> _checkTunnel();
  async::Task<void> _checkSystemPath();
  std::string _logsPathText() const;
  std::vector<std::string> _secrets() const;

  std::string _support;
  std::string _cores;
  ProbeTargets _probes;

  std::string _interfaceName = "zolvovpn-tun";
  ProgramRef _xray;
  ProgramRef _singbox;
  ProgramRef _openvpn;
  bool _stopping = false;
  std::uint64_t _generation = 0;
  std::optional<std::string> _logsDir;
  std::string _managementPasswordFile;
};

}  // namespace zolvo
