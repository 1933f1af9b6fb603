#pragma once

// The application state over the suite's own stand-in service and an engine double, signed
// out: what the session flows and the recovery tests drive.

#include <gtest/gtest.h>

#include <memory>

#include "services/app_state.h"
#include "services/preference_store.h"
#include "support/dev_service.h"
#include "support/fake_engine.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace zolvo::test {

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new DevService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  SessionTest()
      : prefs(runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly))),
        state(*prefs, engine) {
    service->reset();
  }
  // Lets every operation started without waiting end. A fixture whose listeners use its own
  // members calls it from its destructor, while they still exist.
  void settle() {
    EXPECT_TRUE(runLoopUntil([&] { return state.backgroundTasks() == 0; }));
  }

  inline static DevService* service = nullptr;
  TempDir dir;
  std::unique_ptr<PreferenceStore> prefs;
  FakeEngine engine;
  AppState state;
};

}  // namespace zolvo::test
