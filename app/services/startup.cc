#include "services/startup.h"

#include "async/spawn.h"
#include "platform/paths.h"

namespace zolvo {

async::Task<Core> startCore() {
  Core core;
  core.prefs = co_await PreferenceStore::open(paths::supportDir());
  core.engine = VpnEngine::create();
  core.state = std::make_unique<AppState>(*core.prefs, *core.engine);
  if (core.state->loggedIn()) {
    core.state->loadCachedProfile();
    async::spawn(core.state->refresh(), "profile refresh");
  }
  async::spawn(core.state->checkUpdate(), "update check");
  co_return core;
}

}  // namespace zolvo
