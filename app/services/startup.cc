#include "services/startup.h"

#include "platform/paths.h"

namespace zolvo {

async::Task<Core> startCore() {
  Core core;
  core.prefs = co_await PreferenceStore::open(paths::supportDir());
  core.engine = VpnEngine::create();
  core.state = std::make_unique<AppState>(*core.prefs, *core.engine);
  if (core.state->loggedIn()) core.state->loadCachedProfile();
  co_return core;
}

}  // namespace zolvo
