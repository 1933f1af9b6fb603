// Downloading, verifying, installing and restarting into an update: downloads from the
// stand-in service, installs with recording stand-ins for pkexec and xdg-open first on PATH.
#include <gtest/gtest.h>

#include "support/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "async/process.h"
#include "services/update_service.h"
#include "support/dev_service.h"
#include "support/fake_engine.h"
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
const std::string kStalled =
    "Загрузка обновления прервалась: сервер не отвечает — попробуйте ещё раз";
const std::string kTooLarge = "Файл обновления больше ожидаемого размера — загрузка отменена";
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

using test::readAll;
using test::writeFile;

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

// Waits, generously, for what another process does outside the loop.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) test::runLoopFor(std::chrono::milliseconds(20));
  return done();
}

// ---- Downloads -------------------------------------------------------------------------------

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages = new test::TempDir();
    std::mt19937 random(7);
    package.resize(3 * 1024 * 1024 + 124);
    for (char& c : package) c = static_cast<char>(random());
    for (const char* name :
         {"zolvo-vpn_2.0.0_amd64.deb", "zolvo vpn 2.0.tar.gz", "обновление.deb"}) {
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
                                           std::string serviceUrl,
                                           UpdateService::DownloadLimits limits = {}) {
    co_return co_await UpdateService::download(
        std::move(info), [progress](double value) { progress->push_back(value); },
        std::move(serviceUrl), limits);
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
      {"Content-Length wins over a larger size", {{"size", size * 2}}, 1.0},
      {"no Content-Length: the offered size", {{"chunked", true}, {"size", size * 2}}, 0.5},
      {"neither", {{"chunked", true}, {"size", nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> progress;
    const std::string path = runTask(download(offer(c.update), &progress, service->baseUrl()));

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

TEST_F(DownloadTest, AStatusOtherThanOkNamesTheCode) {
  for (int status : {404, 503}) {
    UpdateInfo info = offer(Json::object());
    service->setFault({{"endpoint", "download"}, {"status", status}, {"times", 1}});
    const int before = entriesStartingWith(kTemporary, "zolvo-download-");
    EXPECT_EQ(updateErrorOf(download(info)), "Сервер вернул " + std::to_string(status));
    EXPECT_EQ(entriesStartingWith(kTemporary, "zolvo-download-"), before);
  }
}

TEST_F(DownloadTest, ABodyBeyondTheOfferedSizeIsRefusedAndDeleted) {
  const auto size = static_cast<std::int64_t>(package.size());
  for (const Json& update :
       {Json{{"size", size - 1}}, Json{{"chunked", true}, {"size", size / 2}}}) {
    SCOPED_TRACE(update.dump());
    UpdateInfo info = offer(update);
    const int before = entriesStartingWith(kTemporary, "zolvo-download-");
    EXPECT_EQ(updateErrorOf(download(info)), kTooLarge);
    EXPECT_EQ(entriesStartingWith(kTemporary, "zolvo-download-"), before);
  }
}

// A server on loopback whose package never ends or stops sending.
class BrokenBodyTest : public DownloadTest {
 protected:
  enum class Body { endless, stalledMidway, noHeaders };

  BrokenBodyTest() {
    server.handle("/downloads/", [this](SoupServerMessage* message) { serve(message); });
  }

  void serve(SoupServerMessage* message) {
    if (body == Body::noHeaders) {
      soup_server_message_pause(message);
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                      SOUP_ENCODING_CHUNKED);
    SoupMessageBody* response = soup_server_message_get_response_body(message);
    soup_message_body_set_accumulate(response, FALSE);
    soup_message_body_append(response, SOUP_MEMORY_STATIC, chunk.data(), chunk.size());
    if (body == Body::endless) {
      g_signal_connect(message, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                         const std::string& more = static_cast<BrokenBodyTest*>(self)->chunk;
                         soup_message_body_append(soup_server_message_get_response_body(m),
                                                  SOUP_MEMORY_STATIC, more.data(), more.size());
                       }),
                       this);
    }
  }

  UpdateInfo brokenOffer(std::int64_t size) const {
    UpdateInfo info;
    info.url = server.url("/downloads/zolvo-vpn_9.0.0_amd64.deb");
    info.sha256 = std::string(64, '0');
    info.size = size;
    return info;
  }

  std::string chunk = std::string(64 * 1024, 'z');
  Body body = Body::endless;
  test::LocalServer server;
};

TEST_F(BrokenBodyTest, AnEndlessBodyStopsAtTheOfferedSizeOrTheCap) {
  UpdateService::DownloadLimits limits;
  limits.maxPackageBytes = 2 * 1024 * 1024;
  for (std::int64_t size : {std::int64_t(1024 * 1024), std::int64_t(0)}) {
    SCOPED_TRACE(size);
    const int before = entriesStartingWith(kTemporary, "zolvo-download-");
    std::vector<double> progress;
    EXPECT_EQ(updateErrorOf(download(brokenOffer(size), &progress, server.url(), limits)),
              kTooLarge);
    EXPECT_EQ(entriesStartingWith(kTemporary, "zolvo-download-"), before);
  }
}

TEST_F(BrokenBodyTest, ASilentServerFailsAfterTheInactivityLimitAndCanBeRetried) {
  UpdateService::DownloadLimits limits;
  limits.inactivity = std::chrono::milliseconds(300);
  for (Body silent : {Body::stalledMidway, Body::noHeaders}) {
    body = silent;
    const int before = entriesStartingWith(kTemporary, "zolvo-download-");
    std::vector<double> progress;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(updateErrorOf(download(brokenOffer(0), &progress, server.url(), limits)), kStalled);
    EXPECT_GE(std::chrono::steady_clock::now() - start, limits.inactivity);
    EXPECT_EQ(entriesStartingWith(kTemporary, "zolvo-download-"), before);
  }
  // The next attempt starts afresh.
  EXPECT_EQ(readAll(runTask(download(offer(Json::object())))), package);
}

TEST_F(DownloadTest, AnOfferWithoutADigestIsNotDownloaded) {
  UpdateInfo info = offer({{"sha256", nullptr}});
  ASSERT_TRUE(info.sha256.empty());
  service->clearRequests();
  EXPECT_EQ(updateErrorOf(download(info)), kUnsigned);
  EXPECT_EQ(downloadRequests(), 0);
}

TEST_F(DownloadTest, PlainHttpOnlyFromAPlainLocalService) {
  const UpdateInfo local = offer(Json::object());
  struct Case {
    std::string url;
    std::string serviceUrl;
    std::optional<std::string> error;  // none: downloaded
  };
  const Case cases[] = {
      {local.url, service->baseUrl(), std::nullopt},
      {local.url, "http://localhost:8787", std::nullopt},
      {local.url, "http://[::1]:8787/", std::nullopt},
      {local.url, "https://api.example.invalid", kInsecure},
      {local.url, "http://api.example.invalid", kInsecure},
      {local.url, "http://127.0.0.1.example.invalid", kInsecure},
      {local.url, "not an address", kInsecure},
      {"ftp://127.0.0.1/zolvo-vpn_2.0.0_amd64.deb", service->baseUrl(), kBadAddress},
      {"zolvo-vpn_2.0.0_amd64.deb", service->baseUrl(), kBadAddress},
      {"http://127.0.0.1:1/downloads/%zz.deb", service->baseUrl(), kBadAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " from " + c.serviceUrl);
    UpdateInfo info = local;
    info.url = c.url;
    std::vector<double> progress;
    if (c.error) {
      EXPECT_EQ(updateErrorOf(download(info, &progress, c.serviceUrl)), *c.error);
    } else {
      EXPECT_EQ(readAll(runTask(download(info, &progress, c.serviceUrl))), package);
    }
  }
}

TEST_F(DownloadTest, HttpsIsFetchedWhateverTheService) {
  // The address passes; the connection then fails, as nothing listens on port 1.
  UpdateInfo info = offer(Json::object());
  info.url = "https://127.0.0.1:1/zolvo-vpn_2.0.0_amd64.deb";
  std::vector<double> progress;
  EXPECT_THROW(runTask(download(info, &progress, "https://api.example.invalid")), async::GioError);
}

TEST_F(DownloadTest, TheFileNameIsAPlainLastSegment) {
  // Refused before any connection: nothing listens on port 1.
  for (const char* path :
       {"/downloads/", "/downloads/..", "/downloads/.zolvo.deb", "/downloads/%2E%2E",
        "/downloads/%2e%2e%2fetc%2fx.deb", "/downloads/a%2Fb.deb", "/downloads/a%5Cb.deb",
        "/downloads/a%00b.deb", "/downloads/a%0Ab.deb", "/downloads/a%7Fb.deb",
        "/downloads/a..b.deb", "/downloads/%FF.deb", ""}) {
    SCOPED_TRACE(path);
    UpdateInfo info;
    info.url = std::string("http://127.0.0.1:1") + path;
    info.sha256 = sha256(package);
    std::vector<double> progress;
    EXPECT_EQ(updateErrorOf(download(info, &progress, "http://127.0.0.1:1")), kBadName);
  }
  for (const std::string name : {"zolvo vpn 2.0.tar.gz", "обновление.deb"}) {
    SCOPED_TRACE(name);
    UpdateInfo info = offer(Json::object(), name);
    info.url += "?from=/../../etc/x";  // the query is no part of the name
    EXPECT_EQ(fs::path(runTask(download(info))).filename(), name);
  }
}

// ---- Installation ----------------------------------------------------------------------------

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : _savedPath(g_getenv("PATH")) { usePath(bin.path() + ":/usr/bin:/bin"); }
  ~InstallTest() override { usePath(_savedPath); }

  static void usePath(const std::string& path) { g_setenv("PATH", path.c_str(), TRUE); }

  // A program NAME in `bin` that writes its arguments, one a line, to NAME.args, then runs
  // `body` (shell).
  void standIn(const std::string& name, const std::string& body) const {
    writeFile(bin.file(name),
              "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\n' \"$word\"; done > '" +
                  bin.file(name + ".args") + "'\n" + body + "\n",
              0755);
    fs::remove(bin.file(name + ".args"));
  }

  // The recorded arguments; none when the program did not run.
  std::optional<std::vector<std::string>> argumentsOf(const std::string& name) const {
    if (!fs::exists(bin.file(name + ".args"))) return std::nullopt;
    std::vector<std::string> words;
    std::istringstream lines(readAll(bin.file(name + ".args")));
    for (std::string line; std::getline(lines, line);) words.push_back(line);
    return words;
  }

  // An archive like a release's: zolvo-vpn/install.sh, which writes "installed" to `marker`.
  std::string archive(const std::string& name, const std::string& marker) const {
    test::TempDir source;
    fs::create_directory(source.file("zolvo-vpn"));
    writeFile(source.file("zolvo-vpn/install.sh"), "echo installed > '" + marker + "'\n");
    const std::string path = packages.file(name);
    async::ProcessOptions tar;
    tar.argv = {"tar", "-czf", path, "-C", source.path(), "zolvo-vpn"};
    EXPECT_EQ(runTask(async::collectOutput(async::Process::start(tar))).exitCode, 0);
    return path;
  }

  test::TempDir bin;
  test::TempDir packages;

 private:
  std::string _savedPath;
};

TEST_F(InstallTest, DebPackagesGoToDpkgThroughPkexec) {
  struct Case {
    std::string pkexec;                // the stand-in's behaviour
    std::optional<std::string> error;  // without the manual command; none: installed
  };
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"exit 126", kNoRights},
      {"exit 127", kNoRights},
      {"printf 'dpkg: warning: old\\ndpkg: error: broken package\\n\\n' >&2; exit 1",
       kInstallFailed + ": dpkg: error: broken package"},
      {"printf ' \\n\\t\\n' >&2; exit 2", kInstallFailed},
      {"kill -TERM $$", kInstallFailed},
  };
  const std::string file = packages.file("zolvo-vpn_2.0.0_amd64.deb");
  writeFile(file, "package");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkexec);
    standIn("pkexec", c.pkexec);
    if (!c.error) {
      EXPECT_TRUE(runTask(UpdateService::_installPackage(file)));
    } else if (*c.error == kNoRights) {
      EXPECT_EQ(updateErrorOf(UpdateService::_installPackage(file)),
                kNoRights + "sudo dpkg -i " + file + kTail);
    } else {
      EXPECT_EQ(updateErrorOf(UpdateService::_installPackage(file)), *c.error);
    }
    EXPECT_EQ(argumentsOf("pkexec"), (std::vector<std::string>{"dpkg", "-i", file}));
  }
}

TEST_F(InstallTest, TheManualCommandQuotesAFileNameThatIsNotOneWord) {
  standIn("pkexec", "exit 126");
  const std::string file = packages.file("zolvo vpn;rm -rf ~.deb");
  writeFile(file, "package");
  EXPECT_EQ(updateErrorOf(UpdateService::_installPackage(file)),
            kNoRights + "sudo dpkg -i '" + file + "'" + kTail);
  EXPECT_EQ(argumentsOf("pkexec"), (std::vector<std::string>{"dpkg", "-i", file}));
}

TEST_F(InstallTest, WithoutPkexecTheManualCommandIsOffered) {
  usePath(bin.path());
  const std::string file = packages.file("zolvo-vpn_2.0.0_amd64.deb");
  writeFile(file, "package");
  EXPECT_EQ(updateErrorOf(UpdateService::_installPackage(file)),
            kNoPkexec + "sudo dpkg -i " + file + kTail);
}

TEST_F(InstallTest, ArchivesAreUnpackedBesideAndTheirInstallerRunAsRoot) {
  const std::string marker = packages.file("marker");
  const std::string file = archive("zolvo-vpn-2.0.0.tar.gz", marker);
  standIn("pkexec", "exec \"$@\"");
  EXPECT_TRUE(runTask(UpdateService::_installPackage(file)));

  auto words = argumentsOf("pkexec");
  ASSERT_TRUE(words && words->size() == 2);
  EXPECT_EQ((*words)[0], "sh");
  const fs::path script = (*words)[1];
  EXPECT_EQ(script.parent_path().parent_path().parent_path(), fs::path(packages.path()));
  EXPECT_TRUE(script.parent_path().parent_path().filename().string().starts_with("zolvo-update-"));
  EXPECT_EQ(script.filename(), "install.sh");
  EXPECT_EQ(readAll(marker), "installed\n");
  // The unpacked folder is gone; the package stays.
  EXPECT_FALSE(fs::exists(script.parent_path().parent_path()));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(InstallTest, ACancelledArchiveInstallLeavesTheInstallerForTheTerminal) {
  const std::string file = archive("zolvo-vpn-2.0.0.tar.gz", packages.file("marker"));
  standIn("pkexec", "exit 126");
  const std::string error = updateErrorOf(UpdateService::_installPackage(file));
  auto words = argumentsOf("pkexec");
  ASSERT_TRUE(words && words->size() == 2);
  const std::string script = (*words)[1];
  EXPECT_EQ(error, kNoRights + "sudo sh " + script + kTail);
  EXPECT_TRUE(fs::exists(script));
}

// The user reads why in Russian; tar's and gzip's own English stays in the log.
TEST_F(InstallTest, ABrokenArchiveSaysWhyInRussian) {
  const std::string file = packages.file("zolvo-vpn-2.0.0.tar.gz");
  const std::string whole = archive("whole.tar.gz", packages.file("marker"));
  const std::pair<const char*, std::string> cases[] = {
      {"not an archive", "not an archive"},
      {"cut short", readAll(whole).substr(0, 30)},
      {"empty", ""},
  };
  for (const auto& [name, content] : cases) {
    writeFile(file, content);
    standIn("pkexec", "exit 0");
    const std::string error = updateErrorOf(UpdateService::_installPackage(file));
    EXPECT_EQ(error, kUnpackFailed + "архив повреждён или скачан не полностью") << name;
    EXPECT_FALSE(argumentsOf("pkexec")) << name;
  }
}

TEST_F(InstallTest, OtherPackagesOpenTheirFolderAndTheProgramGoesOn) {
  standIn("xdg-open", "exit 0");
  const std::string file = packages.file("zolvo-vpn-2.0.0.zip");
  writeFile(file, "package");
  test::FakeEngine engine;
  runTask(UpdateService::install(file, &engine));
  // Started without waiting for it.
  EXPECT_TRUE(eventually(
      [&] { return argumentsOf("xdg-open") == std::vector<std::string>{packages.path()}; }));
  EXPECT_TRUE(fs::exists(file));
}

// ---- Restart ---------------------------------------------------------------------------------

TEST(Relaunch, TheNewBuildIsStartedFromItsInstalledPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/zolvo-vpn.old/launcher (deleted)", "/opt/zolvo-vpn/launcher"},
      {"/opt/zolvo-vpn/launcher (deleted)", "/opt/zolvo-vpn/launcher"},
      {"/opt/zolvo-vpn.old/launcher", "/opt/zolvo-vpn/launcher"},
      {"/opt/zolvo-vpn/launcher", "/opt/zolvo-vpn/launcher"},
      {"/home/anna/zolvo/bundle/launcher", "/home/anna/zolvo/bundle/launcher"},
      {"/opt/zolvo-vpn.old/x (deleted) (deleted)", "/opt/zolvo-vpn/x (deleted)"},
      {"/opt/zolvo-vpn.old/opt/zolvo-vpn.old/x", "/opt/zolvo-vpn/opt/zolvo-vpn.old/x"},
      {"/opt/zolvo-vpn.oldest/launcher", "/opt/zolvo-vpn.oldest/launcher"},
  };
  for (const auto& [running, started] : cases) {
    EXPECT_EQ(UpdateService::_relaunchPath(running), started) << running;
  }
}

TEST(Relaunch, TheProcessEndsAndTheNewOneStartsAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again: the paths must be the same in both.
  const std::string record = kTemporary + "/relaunch-started";
  const std::string program = kTemporary + "/relaunch new build";
  writeFile(program, "#!/bin/sh\necho \"$0 $#\" > '" + record + "'\n", 0755);
  EXPECT_EXIT(UpdateService::_restartInto(program), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(eventually([&] { return readAll(record) == program + " 0\n"; }));
}

TEST(Relaunch, TheTunnelIsStoppedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string record = kTemporary + "/relaunch-after-stop";
  const std::string program = kTemporary + "/relaunch build after stop";
  writeFile(program, "#!/bin/sh\necho started >> '" + record + "'\n", 0755);
  std::filesystem::remove(record);
  // Records its disconnect where the test can read it after the process has gone.
  struct Engine : test::FakeEngine {
    explicit Engine(std::string file) : file(std::move(file)) {}
    async::Task<void> disconnect() override {
      writeFile(file, "disconnected\n");
      co_await test::FakeEngine::disconnect();
    }
    std::string file;
  };
  EXPECT_EXIT(
      {
        Engine engine(record);
        engine.publish(VpnState::connected);
        runTask(UpdateService::_restartAfterStopping(&engine, program));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(eventually([&] { return readAll(record) == "disconnected\nstarted\n"; }))
      << readAll(record);
}

// ---- Collecting a program's output ------------------------------------------------------------

TEST(CollectOutput, ReadsBothPipesBeyondTheirBuffers) {
  // Each pipe gets more than a pipe buffer holds while the other is still open.
  async::ProcessOptions options;
  options.argv = {"/bin/sh", "-c",
                  "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo end >&2; exit 3"};
  auto output = runTask(async::collectOutput(async::Process::start(options)));
  EXPECT_EQ(output.exitCode, 3);
  EXPECT_EQ(output.out.size(), 300000u);
  EXPECT_EQ(output.err.size(), 300004u);
}

}  // namespace
