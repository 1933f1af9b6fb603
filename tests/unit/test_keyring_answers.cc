// Signing in whatever the keyring does: it stores the token at once, asks its user first (the
// password dialog of a new keyring), or refuses. Against the stand-in account service and a
// stand-in Secret Service on this test's private session bus.
#include <gtest/gtest.h>

#include <memory>

#include "async/timeout.h"
#include "services/app_state.h"
#include "services/preference_store.h"
#include "support/dev_service.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/secret_service_stand_in.h"
#include "support/temp_dir.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::runTask;
using Storing = test::SecretServiceStandIn::Storing;

namespace {

// Far beyond the Secret Service's limit of a few seconds: what takes longer hangs.
constexpr auto kHangs = 300s;

class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new test::DevService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  // Opens the store against a keyring that stores as `storing` says, and signs in.
  void signIn(Storing storing) {
    keyring.emplace(storing);
    prefs = runTask(PreferenceStore::open(dir.path()));
    ASSERT_TRUE(prefs->tokenInSecretService()) << "the stand-in answered no lookup";
    state = std::make_unique<AppState>(*prefs, engine);
    // The sign-in ends however long the keyring takes to answer; the limit only stops a test
    // whose sign-in hangs, with room for a busy machine.
    runTask(async::withTimeout(state->login(service->baseUrl(), "demo", "demo-password"), kHangs));
    ASSERT_TRUE(state->loggedIn()) << state->error.value_or("");
    ASSERT_TRUE(state->profile);
    token = *prefs->getString("token");
  }

  // The token the next start finds when no Secret Service answers it.
  std::optional<std::string> tokenAfterRestartWithoutKeyring() const {
    return runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly))
        ->getString("token");
  }

  bool tokenInFile() const {
    return test::readAll(prefs->filePath()).find(token) != std::string::npos;
  }

  ~KeyringTest() override {
    if (state) {
      EXPECT_TRUE(test::runLoopUntil([&] { return state->backgroundTasks() == 0; }));
    }
    // A late answer's writes end before the folder goes.
    if (prefs) runTask(prefs->persisted());
    state.reset();
    prefs.reset();
    keyring.reset();
  }

  inline static test::DevService* service = nullptr;
  test::TempDir dir;
  std::optional<test::SecretServiceStandIn> keyring;
  std::unique_ptr<PreferenceStore> prefs;
  test::FakeEngine engine;
  std::unique_ptr<AppState> state;
  std::string token;
};

TEST_F(KeyringTest, AKeyringThatAnswersHoldsTheTokenAndTheFileDoesNot) {
  signIn(Storing::answers);
  EXPECT_EQ(keyring->secret(), token);
  EXPECT_FALSE(tokenInFile());
}

// The dialog is still open when the sign-in has ended: meanwhile the file keeps the token, and
// the user's later answer moves it to the keyring.
TEST_F(KeyringTest, ADialogDoesNotHoldTheSignInAndItsLaterAnswerIsKept) {
  signIn(Storing::asks);
  EXPECT_TRUE(keyring->prompting());
  EXPECT_FALSE(keyring->secret());
  EXPECT_TRUE(tokenInFile());
  // Other preferences are written meanwhile too.
  prefs->setString("theme", "dark");
  runTask(async::withTimeout(prefs->persisted(), kHangs));

  keyring->answerPrompt(true);
  EXPECT_TRUE(test::runLoopUntil([&] { return keyring->secret() == token && !tokenInFile(); }));
  EXPECT_TRUE(prefs->tokenInSecretService());
  EXPECT_EQ(runTask(PreferenceStore::open(dir.path()))->getString("token"), token);
}

TEST_F(KeyringTest, ADismissedDialogLeavesTheTokenInTheFile) {
  signIn(Storing::asks);
  keyring->answerPrompt(false);
  EXPECT_TRUE(test::runLoopUntil([&] { return !prefs->tokenInSecretService(); }));
  EXPECT_FALSE(keyring->secret());
  runTask(prefs->persisted());
  EXPECT_TRUE(tokenInFile());
  EXPECT_EQ(tokenAfterRestartWithoutKeyring(), token);
}

// Signed out before the user answered: the token that then reaches the keyring is cleared.
TEST_F(KeyringTest, ASignOutBeforeTheAnswerLeavesNoTokenInTheKeyring) {
  signIn(Storing::asks);
  runTask(async::withTimeout(state->logout(), kHangs));
  EXPECT_FALSE(state->loggedIn());
  EXPECT_FALSE(tokenInFile());
  keyring->answerPrompt(true);
  EXPECT_TRUE(test::runLoopUntil([&] { return !keyring->secret(); }));
  EXPECT_FALSE(runTask(PreferenceStore::open(dir.path()))->getString("token"));
}

TEST_F(KeyringTest, ARefusingKeyringLeavesTheTokenInTheFile) {
  signIn(Storing::refuses);
  EXPECT_FALSE(keyring->secret());
  EXPECT_FALSE(prefs->tokenInSecretService());
  EXPECT_TRUE(tokenInFile());
  EXPECT_EQ(tokenAfterRestartWithoutKeyring(), token);
}

}  // namespace
