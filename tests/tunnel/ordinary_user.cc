#include "ordinary_user.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "async/process.h"
#include "commands.h"
#include "tunnel_test.h"

namespace zolvo::tunnel {

OrdinaryUserClient::OrdinaryUserClient(const std::string& clientNs, const std::string& test,
                                       const std::string& worldFile, const std::string& home,
                                       std::vector<Bind> binds,
                                       const std::map<std::string, std::string>& environment)
    : _binds(std::move(binds)) {
  _argv = {programPath("ip"),
           "netns",
           "exec",
           clientNs,
           programPath("setpriv"),
           "--reuid=" + std::to_string(kOrdinaryUser),
           "--regid=" + std::to_string(kOrdinaryUser),
           "--clear-groups",
           "--inh-caps=-all",
           std::filesystem::read_symlink("/proc/self/exe"),
           "--gtest_filter=" + test,
           std::string(kWorldFlag) + worldFile};
  std::map<std::string, std::string> variables;
  for (char** variable = environ; *variable; ++variable) {
    const std::string_view text(*variable);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      variables[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
  }
  for (const char* variable : {"TMPDIR", "HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    variables[variable] = home;
  }
  variables["GSETTINGS_BACKEND"] = "memory";
  for (const auto& [name, value] : environment) variables[name] = value;
  for (const auto& [name, value] : variables) _environment.push_back(name + "=" + value);
}

pid_t OrdinaryUserClient::start(int in, int log) const {
  std::vector<char*> args;
  for (const std::string& arg : _argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& variable : _environment) {
    environment.push_back(const_cast<char*>(variable.c_str()));
  }
  environment.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(126);
    }
    for (const Bind& bind : _binds) {
      if (mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        _exit(126);
      }
    }
    // The test runner may have been started with signals ignored or blocked; the client must
    // die of them as a desktop's would.
    async::resetSignals();
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    execve(args[0], args.data(), environment.data());
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork");
  return pid;
}

}  // namespace zolvo::tunnel
