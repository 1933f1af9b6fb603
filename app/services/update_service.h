#pragma once

// Self-update: asking the service for a newer build, downloading and verifying the package,
// installing it with administrator rights and restarting into the new build. The check lives in
// update_service.cc, the download in update_download.cc, installation in update_install.cc.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/task.h"
#include "models/profile.h"
#include "models/update_info.h"
#include "platform/vpn_engine.h"

namespace zolvo {

// A failed download or installation; what() is the text the user sees.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace UpdateService {

// Where a download gives up; tests shorten them.
struct DownloadLimits {
  // No byte for this long fails the download; the user can try again.
  std::chrono::milliseconds inactivity = std::chrono::seconds(30);
  // The largest package accepted when the offer gives no size.
  std::int64_t maxPackageBytes = std::int64_t(2) << 30;
};

// The build offered for this version, or none. Fails on network errors, time-outs and
// malformed answers.
async::Task<std::optional<UpdateInfo>> check(std::string baseUrl);

// The version stamped into this build.
async::Task<std::string> currentVersion();

// Why this client does not install `info` (no digest, an address or file name it refuses), as
// download() would fail with it; none for an offer it installs.
std::optional<std::string> refusal(const UpdateInfo& info, const std::string& serviceUrl);

// Downloads the offered package into a directory of its own (readable by this user only) and
// checks it against info.sha256; yields the file's path. `onProgress` gets the fraction received
// after each chunk when the total is known. `serviceUrl` is the base address the offer came
// from: the package is fetched over https, or over plain http only when that service itself is
// plain http on loopback (a local test service). UpdateError for an offer without a digest, an
// address or file name it refuses, a status other than 200 and a digest mismatch (the file is
// deleted); also, deleting the partial file, when no byte arrives for `limits.inactivity` and
// when the body is larger than info.size (limits.maxPackageBytes when the offer gives none).
// Transport and file failures pass through.
async::Task<std::string> download(UpdateInfo info, std::function<void(double)> onProgress,
                                  std::string serviceUrl, DownloadLimits limits = {});

// Installs a downloaded package and restarts into it (".deb", ".tar.gz"), after `engine` (which
// lives as long as the process; a pointer, as coroutine parameters must not be references) has
// stopped its tunnel; for any other kind opens its folder for the user and returns. UpdateError
// when unpacking or installing fails.
async::Task<void> install(std::string file, BaseVpnEngine* engine);

// The install steps of install(): true when the program has to restart to run the new build.
async::Task<bool> _installPackage(std::string file);

// Runs `command` as the superuser through pkexec. `manual` is the terminal command the user is
// offered when no administrator rights can be had.
async::Task<void> _pkexec(std::vector<std::string> command, std::string manual);

// Starts the installed build in place of this process and ends this one.
async::Task<void> _relaunchLinux(BaseVpnEngine* engine);
// Stops the engine's tunnel (within the engine's own stop limits), then _restartInto(path).
async::Task<void> _restartAfterStopping(BaseVpnEngine* engine, std::string path);

// The program to start after an update, from the running executable's resolved path: an
// executable replaced on disk reads "... (deleted)", one moved aside lives under the ".old"
// folder.
std::string _relaunchPath(std::string executable);

// Starts `path` after a second, from a shell that outlives this process, and ends this process
// at once with exit code 0. Returns only by a GioError when the shell cannot be started.
void _restartInto(const std::string& path);

}  // namespace UpdateService

}  // namespace zolvo
