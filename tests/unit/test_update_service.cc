// Downloading, verifying, installing and restarting into an update: downloads from the
// stand-in service, installs with recording stand-ins for pkexec and xdg-open first on PATH.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "async/process.h"
#include "services/update_service.h"
#include "support/dev_service.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace zolvo;
using test::runTask;
namespace fs = std::filesystem;

namespace {

const std::string kDamaged = "Файл обновления повреждён — попробуйте ещё раз";
const std::string kUnsigned = "Обновление не подписано контрольной суммой — установка отменена";
const std::string kBadAddress = "Недопустимый адрес загрузки обновления — установка отменена";
const std::string kInsecure =
    "Обновление предлагается по незащищённому адресу (нужен https) — установка отменена";
const std::string kBadName = "Недопустимое имя файла обновления — установка отменена";
const std::string kTail = "\nи перезапустите Zolvo VPN";
const std::string kNoRights =
    "Не удалось получить права администратора: окно пароля закрыто или нет агента polkit (на "
    "Hyprland — hyprpolkitagent). Установите обновление в терминале:\n";
const std::string kNoPkexec = "Нет pkexec (пакет polkit). Установите обновление в терминале:\n";
const std::string kInstallFailed = "Не удалось установить обновление";
const std::string kUnpackFailed = "Не удалось распаковать обновление: ";

// The process gets a temporary directory of its own, so that what downloads leave there can be
// counted. A death test's child inherits the parent's.
std::string ownTemporaryDirectory() {
  const char* inherited = g_getenv("TMPDIR");
  if (inherited && fs::path(inherited).filename().string().starts_with("zolvo-update-test-")) {
    return inherited;
  }
  std::string pattern = (fs::temp_directory_path() / "zolvo-update-test-XXXXXX").string();
  std::string path = g_mkdtemp(pattern.data());
  g_setenv("TMPDIR", path.c_str(), TRUE);
  return path;
}
const std::string kTemporary = ownTemporaryDirectory();

class RemoveTemporary : public ::testing::Environment {
  void TearDown() override { fs::remove_all(kTemporary); }
};
[[maybe_unused]] const auto* kRemoveTemporary =
    ::testing::AddGlobalTestEnvironment(new RemoveTemporary);

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& contents, int mode = 0644) {
  std::ofstream(path, std::ios::binary) << contents;
  fs::permissions(path, fs::perms(mode));
}

std::string sha256(const std::string& data) {
  char* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string result(digest);
  g_free(digest);
  return result;
}

std::string upper(std::string text) {
  for (char& c : text) c = g_ascii_toupper(c);
  return text;
}

int entriesStartingWith(const std::string& directory, const std::string& prefix) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    count += entry.path().filename().string().starts_with(prefix);
  }
  return count;
}

// The UpdateError text of the operation; fails the test when it ends otherwise.
template <class T>
std::string updateErrorOf(async::Task<T> operation) {
  try {
    runTask(std::move(operation));
  } catch (const UpdateError& error) {
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not an update error: " << error.what();
    return {};
  }
  ADD_FAILURE() << "no failure";
  return {};
}

// ---- Downloads -------------------------------------------------------------------------------

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages = new test::TempDir();
    std::mt19937 random(7);
    package.resize(3 * 1024 * 1024 + 123);
    for (char& c : package) c = static_cast<char>(random());
    for (const char* name : {"zolvo-vpn_2.0.0_amd64.deb", "zolvo vpn 2.0.tar.gz", "обновление.deb"}) {
      writeFile(packages->file(name), package);
    }
    service = new test::DevService();
  }
  static void TearDownTestSuite() {
    delete service;
    delete packages;
  }

  DownloadTest() { service->reset(); }

  // The offer the service makes for `update` (a data file's "update" object) with the package
  // named `name`.
  static UpdateInfo offer(Json update, const std::string& name = "zolvo-vpn_2.0.0_amd64.deb") {
    update["version"] = "9.0.0";
    update["file"] = packages->file(name);
    service->setData({{"update", update}});
    auto info = runTask(UpdateService::check(service->baseUrl()));
    EXPECT_TRUE(info.has_value());
    return info.value_or(UpdateInfo{});
  }

  static async::Task<std::string> download(UpdateInfo info, std::vector<double>* progress,
                                           std::string serviceUrl) {
    co_return co_await UpdateService::download(
        std::move(info), [progress](double value) { progress->push_back(value); },
        std::move(serviceUrl));
  }

  static async::Task<std::string> download(UpdateInfo info) {
    std::vector<double> ignored;
    co_return co_await download(std::move(info), &ignored, service->baseUrl());
  }

  int downloadRequests() const {
    int count = 0;
    for (const auto& request : service->requests()) {
      count += request["path"].get<std::string>().starts_with("/downloads/");
    }
    return count;
  }

  static test::TempDir* packages;
  static std::string package;
  static test::DevService* service;
};

test::TempDir* DownloadTest::packages = nullptr;
std::string DownloadTest::package;
test::DevService* DownloadTest::service = nullptr;

TEST_F(DownloadTest, StreamsIntoAPrivateDirectoryWithProgressAgainstTheKnownTotal) {
  const auto size = static_cast<std::int64_t>(package.size());
  struct Case {
    std::string what;
    Json update;
    std::optional<double> last;  // the last progress value; none: no progress at all
  };
  const Case cases[] = {
      {"Content-Length", Json::object(), 1.0},
      {"Content-Length wins over the size", {{"size", 1}}, 1.0},
      {"no Content-Length: the offered size", {{"chunked", true}, {"size", size * 2}}, 0.5},
      {"more than offered", {{"chunked", true}, {"size", size / 2}}, 2.0},
      {"neither", {{"chunked", true}, {"size", nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> progress;
    const std::string path =
        runTask(download(offer(c.update), &progress, service->baseUrl()));

    EXPECT_EQ(fs::path(path).filename(), "zolvo-vpn_2.0.0_amd64.deb");
    EXPECT_EQ(readAll(path), package);
    const fs::path directory = fs::path(path).parent_path();
    EXPECT_EQ(directory.parent_path(), fs::path(kTemporary));
    EXPECT_TRUE(directory.filename().string().starts_with("zolvo-download-"));
    EXPECT_EQ(fs::status(directory).permissions(), fs::perms::owner_all);

    if (!c.last) {
      EXPECT_TRUE(progress.empty());
      continue;
    }
    ASSERT_GT(progress.size(), 1u) << "progress after each chunk";
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.front(), 0.0);
    EXPECT_DOUBLE_EQ(progress.back(), *c.last);
  }
}

TEST_F(DownloadTest, EachDownloadGetsADirectoryOfItsOwn) {
  UpdateInfo info = offer(Json::object());
  const std::string first = runTask(download(info));
  const std::string second = runTask(download(info));
  EXPECT_NE(fs::path(first).parent_path(), fs::path(second).parent_path());
  EXPECT_EQ(readAll(first), package);
  EXPECT_EQ(readAll(second), package);
}

TEST_F(DownloadTest, AnyOtherDigestDeletesTheFile) {
  const std::string right = sha256(package);
  for (const std::string& digest : {std::string(64, '0'), upper(right), right.substr(1)}) {
    SCOPED_TRACE(digest);
    const int before = entriesStartingWith(kTemporary, "zolvo-download-");
    EXPECT_EQ(updateErrorOf(download(offer({{"sha256", digest}}))), kDamaged);
    EXPECT_EQ(entriesStartingWith(kTemporary, "zolvo-download-"), before);
  }
}

TEST_F(DownloadTest, OtherStatusesName TheCode) {}

}  // namespace
