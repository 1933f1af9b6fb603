// The lab's `xray`: runs the real one as a user's desktop does, on the engine's document with
// one change.
// - The change: "useSystemCA" in every TLS client setting. Xray trusts only the roots built into
//   it unless told so, and the lab's servers carry certificates of the lab's own authority,
//   which reaches the core through SSL_CERT_FILE.
// - Without CAP_NET_ADMIN, which the tests' root would otherwise hand on: with it, Xray's
//   WireGuard makes a kernel TUN instead of the userspace stack it uses for the user.
// Everything else (arguments, environment, the process itself, thanks to exec) is what the
// engine started.
// usage: as xray; `run -c FILE` writes FILE's copy beside it as xray-lab.json.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// The copy to run, or `path` itself when it is no document this can read: the core then
// rejects it as it would have.
std::string _withSystemRoots(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Json document = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object() || !document.contains("outbounds")) return path;
  for (Json& outbound : document["outbounds"]) {
    if (!outbound.is_object() || !outbound.contains("streamSettings")) continue;
    Json& stream = outbound["streamSettings"];
    if (stream.is_object() && stream.contains("tlsSettings")) {
      stream["tlsSettings"]["useSystemCA"] = true;
    }
  }
  const std::string copy = (std::filesystem::path(path).parent_path() / "xray-lab.json").string();
  const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return path;
  const std::string text = document.dump();
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written ? copy : path;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "run" && args[1] == "-c") args[2] = _withSystemRoots(args[2]);
  const std::string real = std::string(ZOLVO_CORES_DIR) + "/xray";
  std::vector<char*> argvOut{const_cast<char*>(real.c_str())};
  for (std::string& arg : args) argvOut.push_back(arg.data());
  argvOut.push_back(nullptr);
  // Root's programs get the bounding set at exec: without it there, Xray has no CAP_NET_ADMIN.
  if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) std::perror("PR_CAPBSET_DROP");
  execv(real.c_str(), argvOut.data());
  std::perror(real.c_str());
  return 127;
}
