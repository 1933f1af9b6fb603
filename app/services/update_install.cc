// Installing a downloaded package with administrator rights (polkit's pkexec) and restarting
// into the new build. Outside programs are found on PATH and get argument vectors only.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

#include <glib.h>

#include "async/process.h"
#include "models/text.h"
#include "platform/pkexec.h"
#include "services/update_service.h"

namespace zolvo {

namespace {

const char* const kTerminalTail = "\nи перезапустите Zolvo VPN";
const std::string kNoRights =
    std::string(kNoAdminRights) + ". Установите обновление в терминале:\n";
const char* const kNoPkexec = "Нет pkexec (пакет polkit). Установите обновление в терминале:\n";
const char* const kInstallFailed = "Не удалось установить обновление";
const char* const kUnpackFailed = "Не удалось распаковать обновление: ";

// Why tar (and gzip under it) could not unpack, for the user; their own English goes to the log.
std::string unpackFailure(std::string_view output) {
  g_warning("unpacking the update failed: %.*s", static_cast<int>(output.size()), output.data());
  if (output.find("No space left") != std::string_view::npos) {
    return std::string(kUnpackFailed) + "на диске не хватает места";
  }
  if (output.find("Permission denied") != std::string_view::npos) {
    return std::string(kUnpackFailed) + "нет доступа к временной папке";
  }
  return std::string(kUnpackFailed) + "архив повреждён или скачан не полностью";
}

std::string parentDirectory(const std::string& path) {
  char* parent = g_path_get_dirname(path.c_str());
  std::string result(parent);
  g_free(parent);
  return result;
}

// A new directory beside the file; its name starts with "zolvo-update-".
std::string directoryBeside(const std::string& file) {
  std::string pattern = parentDirectory(file) + "/zolvo-update-XXXXXX";
  if (!g_mkdtemp(pattern.data())) {
    throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  return pattern;
}

// Unpacks the archive and runs its installer as the superuser. On failure the unpacked folder
// stays: the terminal command offered to the user runs the installer from there.
async::Task<void> installArchive(std::string file) {
  const std::string directory = directoryBeside(file);
  async::ProcessOptions tar;
  tar.argv = {"tar", "-xzf", file, "-C", directory};
  auto process = async::Process::start(tar);
  async::ProcessOutput unpacked = co_await async::collectOutput(process);
  if (unpacked.exitCode != 0) throw UpdateError(unpackFailure(trimmed(unpacked.err)));
  const std::string script = directory + "/zolvo-vpn/install.sh";
  std::vector<std::string> command = {"sh", script};
  co_await UpdateService::_pkexec(std::move(command), "sudo sh " + shellWord(script));
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

}  // namespace

async::Task<void> UpdateService::install(std::string file, BaseVpnEngine* engine) {
  // Not awaited inside the condition: GCC 12 mis-builds the coroutine then.
  const bool restart = co_await _installPackage(std::move(file));
  if (restart) co_await _relaunchLinux(engine);
}

async::Task<bool> UpdateService::_installPackage(std::string file) {
  if (file.ends_with(".deb")) {
    std::vector<std::string> command = {"dpkg", "-i", file};
    co_await _pkexec(std::move(command), "sudo dpkg -i " + shellWord(file));
    co_return true;
  }
  if (file.ends_with(".tar.gz")) {
    co_await installArchive(std::move(file));
    co_return true;
  }
  // The user installs any other kind by hand.
  async::startDetached({"xdg-open", parentDirectory(file)});
  co_return false;
}

async::Task<void> UpdateService::_pkexec(std::vector<std::string> command, std::string manual) {
  std::vector<std::string> argv = {"pkexec"};
  argv.insert(argv.end(), command.begin(), command.end());
  async::ProcessOptions options;
  options.argv = std::move(argv);
  std::shared_ptr<async::Process> process;
  try {
    process = async::Process::start(options);
  } catch (const async::GioError& error) {
    if (error.matches(G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT)) {
      throw UpdateError(kNoPkexec + manual + kTerminalTail);
    }
    throw;
  }
  async::ProcessOutput output = co_await async::collectOutput(process);
  if (output.exitCode == 0) co_return;
  if (isPkexecRefusal(output.exitCode)) {
    throw UpdateError(kNoRights + manual + kTerminalTail);
  }
  const std::string errors(trimmed(output.err));
  const std::string lastLine = errors.substr(errors.rfind('\n') + 1);
  throw UpdateError(lastLine.empty() ? std::string(kInstallFailed)
                                     : std::string(kInstallFailed) + ": " + lastLine);
}

async::Task<void> UpdateService::_relaunchLinux(BaseVpnEngine* engine) {
  GError* error = nullptr;
  char* executable = g_file_read_link("/proc/self/exe", &error);
  async::throwIfError(error);
  std::string path(executable);
  g_free(executable);
  co_await _restartAfterStopping(engine, _relaunchPath(std::move(path)));
}

async::Task<void> UpdateService::_restartAfterStopping(BaseVpnEngine* engine, std::string path) {
  // The exit would leave a tunnel without its client: OpenVPN runs as root.
  const VpnState tunnel = engine->status().state;
  if (tunnel != VpnState::disconnected && tunnel != VpnState::error) co_await engine->disconnect();
  _restartInto(path);
}

std::string UpdateService::_relaunchPath(std::string executable) {
  constexpr std::string_view deleted = " (deleted)";
  constexpr std::string_view moved = "/opt/zolvo-vpn.old/";
  if (auto at = executable.find(deleted); at != std::string::npos) {
    executable.erase(at, deleted.size());
  }
  if (auto at = executable.find(moved); at != std::string::npos) {
    executable.replace(at, moved.size(), "/opt/zolvo-vpn/");
  }
  return executable;
}

void UpdateService::_restartInto(const std::string& path) {
  // The shell outlives this process; the new build starts once this one has gone.
  async::startDetached({"sh", "-c", "sleep 1; exec \"$0\"", path});
  // At once: no static destructors or exit handlers run under a live loop and windows.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace zolvo
