#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "services/preference_store.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using zolvo::PreferenceStore;
using zolvo::test::runTask;
using zolvo::test::TempDir;

namespace {

// Keeps secrets in the file as well, so these tests need no secret service on the machine. Opening
// is a task, so runTask drives it to its end and hands over the store.
std::unique_ptr<PreferenceStore> openFileOnly(const std::string& dir) {
  return runTask(PreferenceStore::open(dir, PreferenceStore::Secrets::fileOnly));
}

}  // namespace

TEST(PreferenceStore, ReadsAfterWritesAndPersists) {
  TempDir dir;
  {
    // The inner scope destroys this store before the directory is opened again, so the values
    // checked afterwards can only come from disk.
    auto store = openFileOnly(dir.path());
    EXPECT_FALSE(store->getString("theme"));
    store->setString("theme", "dark");
    store->setStringList("ru_cidrs", {"1.2.3.0/24", "5.6.0.0/16"});
    store->setString("selection", "e:1");
    store->remove("selection");
    EXPECT_EQ(store->getString("theme"), "dark");  // visible before the write ends
    EXPECT_FALSE(store->getString("ru_cidrs"));    // a list is not a text
    EXPECT_FALSE(store->getString("selection"));
    runTask(store->persisted());
  }
  auto reopened = openFileOnly(dir.path());
  EXPECT_EQ(reopened->getString("theme"), "dark");
  EXPECT_EQ(reopened->getStringList("ru_cidrs"),
            (std::vector<std::string>{"1.2.3.0/24", "5.6.0.0/16"}));
  EXPECT_FALSE(reopened->getString("selection"));
  GStatBuf info;
  ASSERT_EQ(g_stat(reopened->filePath().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode. Only the owner may read or write the file, which
  // can also hold the token.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PreferenceStore, LastValueOfABurstIsOnDisk) {
  TempDir dir;
  auto store = openFileOnly(dir.path());
  // No wait stands between the changes, so values in between may never reach the disk; only the
  // last one, 199, must be there once persisted() ends.
  for (int i = 0; i < 200; ++i) store->setString("counter", std::to_string(i));
  runTask(store->persisted());
  auto document = nlohmann::json::parse(zolvo::test::readAll(store->filePath()));
  EXPECT_EQ(document["counter"], "199");
  runTask(store->persisted());  // nothing pending: ends at once
}

TEST(PreferenceStore, DamagedOrStrangeFilesNeverStopTheClient) {
  struct Case {
    const char* name;
    std::string content;
    bool keptAside;
  };
  const Case cases[] = {
      {"truncated JSON", R"({"theme": "da)", true},
      {"not an object", R"(["theme"])", true},
      {"binary", std::string("\x00\xff\xfe", 3), true},
      {"odd values are skipped", R"({"theme": 5, "api_url": "https://x", "l": ["a", 1]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    zolvo::test::writeFile(dir.file("prefs.json"), c.content);
    auto store = openFileOnly(dir.path());
    EXPECT_FALSE(store->getString("theme"));
    EXPECT_FALSE(store->getStringList("l"));
    // Content that is not a JSON object must be set aside exactly once, byte for byte. An object
    // with odd values stays in place: the count is 0 and its valid api_url can still be read.
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("prefs.json.damaged-")) {
        ++aside;
        EXPECT_EQ(zolvo::test::readAll(entry.path()), c.content);
      }
    }
    EXPECT_EQ(aside, c.keptAside ? 1 : 0);
    if (!c.keptAside) {
      EXPECT_EQ(store->getString("api_url"), "https://x");
    }
    store->setString("theme", "light");
    runTask(store->persisted());
    EXPECT_EQ(openFileOnly(dir.path())->getString("theme"), "light");
  }
}

// What GLib's warnings of the client say while the object lives.
class Warnings {
 public:
  Warnings() {
    _handler = g_log_set_handler(
        "zolvo", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
          static_cast<Warnings*>(self)->text += std::string(message) + "\n";
        },
        this);
  }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  ~Warnings() { g_log_remove_handler("zolvo", _handler); }
  std::string text;

 private:
  guint _handler;
};

// A damaged file may hold the session token: what is kept of it is the owner's alone, and the
// warning names the fault without quoting the file.
TEST(PreferenceStore, ADamagedFileIsKeptAsidePrivatelyAndNotQuoted) {
  const std::string token = "tok-9f8e7d6c5b4a3210";
  const std::string cases[] = {
      R"({"token": ")" + token + R"(", "theme": )" + token,
      R"({"token": ")" + token + "\xFF\"}",
      R"({")" + token + R"(": 5})",
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    zolvo::test::writeFile(dir.file("prefs.json"), content);
    chmod(dir.file("prefs.json").c_str(), 0644);
    Warnings warnings;
    auto store = openFileOnly(dir.path());
    EXPECT_FALSE(warnings.text.empty());
    EXPECT_EQ(warnings.text.find("9f8e7d6c"), std::string::npos) << warnings.text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (!entry.path().filename().string().starts_with("prefs.json.damaged-")) continue;
      GStatBuf info;
      ASSERT_EQ(g_stat(entry.path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

// The directory that holds the store (and the tunnel's files) is the owner's alone, also when
// it was made with looser modes.
TEST(PreferenceStore, TightensALooserDirectory) {
  TempDir dir;
  const std::string support = dir.file("support");
  std::filesystem::create_directories(support);
  chmod(support.c_str(), 0755);
  openFileOnly(support);
  GStatBuf info;
  ASSERT_EQ(g_stat(support.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(PreferenceStore, FailedWriteFailsTheWaitAndRecovers) {
  TempDir dir;
  auto store = openFileOnly(dir.path());
  std::filesystem::create_directory(store->filePath() + "~");  // harmless neighbour
  std::filesystem::remove(store->filePath());
  // A plain file cannot replace a directory, so the write fails until the directory is gone. The
  // later remove() works only while it is still empty.
  std::filesystem::create_directory(store->filePath());  // a directory where the file goes
  store->setString("theme", "dark");
  EXPECT_ANY_THROW(runTask(store->persisted()));
  std::filesystem::remove(store->filePath());
  EXPECT_NO_THROW(runTask(store->persisted()));  // the next wait retries
  EXPECT_EQ(openFileOnly(dir.path())->getString("theme"), "dark");
}

TEST(PreferenceStore, TokenStaysInTheFileWithoutSecretService) {
  TempDir dir;
  // No session bus here: the Secret Service cannot answer.
  g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto store = runTask(PreferenceStore::open(dir.path()));
  EXPECT_FALSE(store->tokenInSecretService());
  store->setString("token", "t-123");
  runTask(store->persisted());
  EXPECT_EQ(runTask(PreferenceStore::open(dir.path()))->getString("token"), "t-123");
}

TEST(PreferenceStore, KillDuringWriteLeavesOldOrNewContent) {
  TempDir dir;
  for (int round = 0; round < 8; ++round) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      execl(PREFS_WRITER, PREFS_WRITER, dir.path().c_str(), nullptr);
      _exit(127);
    }
    // The parent drops its write end so that read() returns 0 if the child dies before writing;
    // otherwise it would wait forever.
    close(out[1]);
    char line[16] = {};
    ASSERT_GT(read(out[0], line, sizeof line), 0);  // the first write is on disk
    close(out[0]);
    // Moves the kill to another moment in each round: the delays are 0, 7, 14, 21, 5, 12, 19 and 3
    // milliseconds.
    usleep(1000 * (round * 7 % 23));
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped it can no longer write, so the file stays still while it is read.
    waitpid(child, &status, 0);
    auto document = nlohmann::json::parse(zolvo::test::readAll(dir.file("prefs.json")));
    EXPECT_TRUE(document["counter"].get<std::string>().starts_with("value-"));
    EXPECT_EQ(document["padding"].get<std::string>().size(), 256u * 1024);
  }
  // Opening clears what the killed writes left beside the file.
  openFileOnly(dir.path());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"prefs.json"});
}

TEST(PreferenceStore, KilledWritesLeaveNoCopiesBehind) {
  TempDir dir;
  // What killed writers of this and earlier versions leave, next to files that are not theirs.
  dir.write("prefs.json", R"({"token": "t-1"})", 0600);
  // Of the neighbours, only this one and the next must vanish. The name ending in "toolong" has
  // seven characters after the dot instead of six, and other.json.Ab3xYz belongs to a different
  // file, so both must stay.
  dir.write("prefs.json.Ab3xYz", R"({"token": "t-0"})", 0600);
  dir.write(".goutputstream-QW12ER", R"({"token": "t-0"})", 0600);
  dir.write("prefs.json.damaged-1700000000", "{", 0600);
  dir.write("prefs.json.toolong", "x");
  dir.write("other.json.Ab3xYz", "x");
  auto store = openFileOnly(dir.path());
  EXPECT_EQ(store->getString("token"), "t-1");
  store->setString("theme", "dark");
  runTask(store->persisted());
  // A set, because the directory iterator gives entries in no particular order.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"prefs.json", "prefs.json.damaged-1700000000",
                                          "prefs.json.toolong", "other.json.Ab3xYz"}));
}
