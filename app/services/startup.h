#pragma once

#include <memory>

#include "async/task.h"
#include "platform/vpn_engine.h"
#include "services/app_state.h"
#include "services/preference_store.h"

namespace zolvo {

// The objects that live for the whole process, in the order they were made.
struct Core {
  std::unique_ptr<PreferenceStore> prefs;
  std::unique_ptr<BaseVpnEngine> engine;
  std::unique_ptr<AppState> state;
};

// The start-up steps that need no display: open the preference store and wait for it, create
// the engine, construct the state. The entry point then builds the views on top.
async::Task<Core> startCore();

// What follows the first frame, so that none of it delays the window: when signed in, the
// cached profile (shown once read) and a refresh; the update check. `state` lives as long as
// the process.
void startSession(AppState& state);

}  // namespace zolvo
