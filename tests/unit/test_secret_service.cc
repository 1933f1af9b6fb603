// Runs on a private session bus with a real Secret Service (see with_keyring.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "services/preference_store.h"
#include "services/secret_keeper.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using zolvo::PreferenceStore;
using zolvo::SecretKeeper;
using zolvo::test::runTask;


TEST(SecretService, TokenLivesInTheKeyringNotTheFile) {
  zolvo::test::TempDir dir;
  {
    auto store = runTask(PreferenceStore::open(dir.path()));
    ASSERT_TRUE(store->tokenInSecretService());
    store->setString("token", "secret-token-1");
    store->setString("theme", "dark");
    runTask(store->persisted());
    EXPECT_EQ(zolvo::test::readAll(store->filePath()).find("secret-token-1"), std::string::npos);
    EXPECT_EQ(runTask(SecretKeeper::lookup()), "secret-token-1");
  }
  auto reopened = runTask(PreferenceStore::open(dir.path()));
  EXPECT_EQ(reopened->getString("token"), "secret-token-1");
  reopened->remove("token");
  runTask(reopened->persisted());
  EXPECT_FALSE(runTask(SecretKeeper::lookup()));
}

TEST(SecretService, TokenLeftInTheFileMovesToTheKeyring) {
  zolvo::test::TempDir dir;
  std::ofstream(dir.file("prefs.json")) << R"({"token": "from-file", "theme": "light"})";
  auto store = runTask(PreferenceStore::open(dir.path()));
  EXPECT_EQ(store->getString("token"), "from-file");
  runTask(store->persisted());
  EXPECT_EQ(zolvo::test::readAll(store->filePath()), R"({"theme":"light"})");
  EXPECT_EQ(runTask(SecretKeeper::lookup()), "from-file");
}
