#include "services/startup.h"

#include "async/spawn.h"
#include "platform/paths.h"

namespace zolvo {

namespace {

async::Task<void> showCachedProfile(AppState* state) {
  co_await state->loadCachedProfile();
  // A refresh that brought the profile first has notified already.
  if (state->profile) state->notify();
}

}  // namespace

async::Task<Core> startCore() {
  Core core;
  core.prefs = co_await PreferenceStore::open(paths::supportDir());
  core.engine = VpnEngine::create();
  core.state = std::make_unique<AppState>(*core.prefs, *core.engine);
  co_return core;
}

void startSession(AppState& state) {
  state.watchConnection();
  async::spawn(state.findLeftBlock(), "looking for a block left behind");
  if (state.loggedIn()) {
    async::spawn(showCachedProfile(&state), "cached profile");
    async::spawn(state.refresh(), "profile refresh");
  }
  async::spawn(state.checkUpdate(), "update check");
}

}  // namespace zolvo
