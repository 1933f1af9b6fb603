#pragma once

// The engine of the desktop: starts Xray, sing-box and OpenVPN as child processes, waits until
// each is ready, proves that traffic flows, supervises them and stops them again. Every connect
// is an attempt of its own: a record with its generation and the programs it started. Every
// later connect or disconnect bumps the generation; an attempt that finds it changed gives up
// without a word, and clean-up stops exactly the programs of the attempt it is given.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/completer.h"
#include "async/process.h"
#include "core/local_proxy.h"
#include "platform/core_records.h"
#include "platform/diagnostics.h"
#include "platform/kill_switch.h"
#include "platform/openvpn_management.h"
#include "platform/vpn_engine.h"

namespace zolvo {

class LogSink;

// The outside programs the engine runs, in the order they are stopped after OpenVPN.
enum class Program { singbox, xray, openvpn };
inline constexpr std::array kPrograms = {Program::singbox, Program::xray, Program::openvpn};
// "xray", "sing-box", "openvpn": the name in logs and texts.
std::string_view programName(Program program);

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

  // The checks a connect runs before `connected`, again on the tunnel of the current attempt:
  // its programs still run, traffic flows (Xray route) or OpenVPN's state is CONNECTED. Fails
  // with the text a failed connect shows.
  async::Task<void> checkConnection() override;
  async::Task<void> changeBlock(KillSwitchSettings settings) override;
  async::Task<void> liftBlock() override;
  async::Task<bool> blockInPlace() override;
  bool blockHeld() const override { return _blockShape.has_value(); }

  const std::string& interfaceName() const { return _interfaceName; }
  // The running program of the current attempt; none once its exit has been seen.
  std::shared_ptr<async::Process> process(Program program) const;
  std::shared_ptr<async::Process> xrayProcess() const { return process(Program::xray); }
  std::shared_ptr<async::Process> singboxProcess() const { return process(Program::singbox); }
  std::shared_ptr<async::Process> openvpnProcess() const { return process(Program::openvpn); }
  const std::optional<std::string>& logsDir() const { return _logsDir; }

 private:
  // Thrown inside an attempt that a later connect or disconnect superseded; never shown.
  struct _Cancelled {};

  // A started program: its log, and the moment its watcher has written its last log line.
  struct Running {
    Program program;
    std::shared_ptr<async::Process> process;
    std::shared_ptr<LogSink> sink;
    async::Completer<void> outputLogged;
    async::Completer<int> watched;
  };
  using RunningRef = std::shared_ptr<Running>;

  struct Attempt {
    std::uint64_t generation = 0;
    bool stopping = false;  // exits from now on are expected
    std::array<RunningRef, kPrograms.size()> programs;
    std::shared_ptr<OpenVpnManagement> management;
    // What Xray's local entries take in this attempt.
    ProxyCredentials proxyLogin;
    std::optional<std::string> openVpnDevice;  // the interface OpenVPN opened

    RunningRef& slot(Program program) { return programs[static_cast<std::size_t>(program)]; }
  };
  using AttemptRef = std::shared_ptr<Attempt>;

  // desktop_engine.cc: the connect sequence and the Xray and sing-box steps.
  async::Task<void> _attempt(AttemptRef attempt, ConnectRequest request);
  std::string _prepareSupportDir();
  void _ensureCurrent(const AttemptRef& attempt) const;
  static bool _ended(const Attempt& attempt);
  // "Порт 127.0.0.1:PORT занят другой программой…"
  static std::string _portTakenText(std::uint16_t port);
  async::Task<std::optional<std::uint16_t>> _takenPort();
  async::Task<void> _ensurePortsFree();
  async::Task<void> _startXray(AttemptRef attempt, std::string supportDir, Json document);
  async::Task<void> _waitPort(AttemptRef attempt);
  async::Task<void> _startSingbox(AttemptRef attempt, std::string supportDir);
  async::Task<bool> _waitTun(std::shared_ptr<async::Process> process);
  async::Task<std::optional<std::string>> _lastSingboxErrorLine() const;
  async::Task<void> _ensureRunning(AttemptRef attempt);
  async::ProcessOptions _xrayOptions(const std::string& config) const;
  async::ProcessOptions _singboxOptions(const std::string& config) const;
  async::ProcessOptions _openVpnOptions(const std::string& program, const std::string& config,
                                        bool elevate) const;
  std::string _coresDir() const { return _cores; }
  std::string _core(const std::string& name) const { return _cores + "/" + name; }

  // desktop_engine_supervision.cc: starting, logs, exits and stopping.
  // Starts the program for the attempt and watches it; ends it and throws _Cancelled when the
  // attempt is no longer current.
  RunningRef _start(const AttemptRef& attempt, Program program, async::ProcessOptions options);
  async::Task<void> _supervise(AttemptRef attempt, RunningRef running);
  std::shared_ptr<LogSink> _openLog(Program program) const;
  async::Task<void> _killAll(AttemptRef attempt);
  // True when the watchers of all `programs` (none counts as done) finished within `limit`.
  static async::Task<bool> _watchedWithin(std::vector<RunningRef> programs,
                                          std::chrono::milliseconds limit);

  // desktop_engine_openvpn.cc.
  async::Task<void> _startOpenVpn(AttemptRef attempt, std::string supportDir,
                                  ConnectRequest request);
  async::Task<void> _readOpenVpnOutput(AttemptRef attempt, RunningRef running,
                                       async::Completer<void> result, bool elevated);
  std::string _findOpenVpn() const;
  async::Task<bool> _isRoot();
  async::Task<void> _confirmOpenVpn(AttemptRef attempt);
  async::Task<void> _stopOpenVpn(AttemptRef attempt, RunningRef running);

  // The block for the request, once the tunnel's interface is known (or before: none).
  async::Task<void> _block(ConnectRequest request, std::optional<std::string> interface);

  // desktop_engine_checks.cc.
  async::Task<void> _checkTunnel(AttemptRef attempt);
  async::Task<void> _checkSystemPath();
  std::string _logsPathText() const;
  std::vector<std::string> _secrets() const;
  // The hosts that the logs in a report keep; every other one is masked.
  std::vector<std::string> _shownInReports() const;

  std::string _support;
  std::string _cores;
  ProbeTargets _probes;

  std::string _interfaceName = "zolvovpn-tun";
  CoreRecords _records;
  KillSwitch _killSwitch;
  // The block in place, as this run set or found it.
  std::optional<BlockShape> _blockShape;
  AttemptRef _current;
  // Every attempt whose programs may still run, the current one included.
  std::vector<AttemptRef> _attempts;
  std::uint64_t _generation = 0;
  std::optional<std::string> _logsDir;
};

}  // namespace zolvo
