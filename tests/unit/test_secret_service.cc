// Runs on a private session bus with a real Secret Service (see with_keyring.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <libsecret/secret.h>

#include "async/timeout.h"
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
  EXPECT_EQ(zolvo::test::readAll(store->filePath()),
            R"({"theme":"light","_token_in_secret_service":true})");
  EXPECT_EQ(runTask(SecretKeeper::lookup()), "from-file");
}

// The newest token wins: one kept in the file while no Secret Service answered is newer than the
// one the Secret Service still holds, and moves there.
TEST(SecretService, ATokenKeptInTheFileMeanwhileWinsOverTheOlderOne) {
  zolvo::test::TempDir dir;
  {
    auto store = runTask(PreferenceStore::open(dir.path()));
    store->setString("token", "older");
    runTask(store->persisted());
  }
  {
    // As a start whose Secret Service did not answer in time.
    auto store = runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly));
    EXPECT_FALSE(store->getString("token"));
    store->setString("token", "newer");
    runTask(store->persisted());
  }
  auto store = runTask(PreferenceStore::open(dir.path()));
  EXPECT_EQ(store->getString("token"), "newer");
  runTask(store->persisted());
  EXPECT_EQ(runTask(SecretKeeper::lookup()), "newer");
  EXPECT_EQ(zolvo::test::readAll(store->filePath()).find("newer"), std::string::npos);
}

// A start without a Secret Service that changes nothing keeps the token where it was.
TEST(SecretService, AStartWithoutTheSecretServiceKeepsTheSession) {
  zolvo::test::TempDir dir;
  {
    auto store = runTask(PreferenceStore::open(dir.path()));
    store->setString("token", "kept");
    runTask(store->persisted());
  }
  {
    auto store = runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly));
    store->setString("theme", "dark");
    runTask(store->persisted());
  }
  EXPECT_EQ(runTask(PreferenceStore::open(dir.path()))->getString("token"), "kept");
}

// A logout whose removal never reached the Secret Service must not be undone at the next start.
TEST(SecretService, AnOldTokenTheFileDoesNotVouchForIsClearedNotUsed) {
  zolvo::test::TempDir dir;
  runTask(SecretKeeper::store("signed-out"));
  std::ofstream(dir.file("prefs.json")) << R"({"theme": "light"})";
  auto store = runTask(PreferenceStore::open(dir.path()));
  EXPECT_FALSE(store->getString("token"));
  runTask(store->persisted());
  EXPECT_FALSE(runTask(SecretKeeper::lookup()));
}

// Locks the default collection, as a desktop does when its keyring is locked; storing into it
// then needs an unlock prompt, which nobody can answer here.
void lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_FALSE(error) << error->message;
}

TEST(SecretService, ARefusedTokenStaysInTheFileAndTheSessionLasts) {
  zolvo::test::TempDir dir;
  auto store = runTask(PreferenceStore::open(dir.path()));
  lockDefaultCollection();
  store->setString("token", "refused-token");
  EXPECT_NO_THROW(runTask(zolvo::async::withTimeout(store->persisted(), std::chrono::seconds(20))));
  EXPECT_FALSE(store->tokenInSecretService());
  EXPECT_NE(zolvo::test::readAll(store->filePath()).find("refused-token"), std::string::npos);
  EXPECT_EQ(runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly))
                ->getString("token"),
            "refused-token");
}
