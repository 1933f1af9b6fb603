// The update screen on a real display: as the only screen for a mandatory update and pushed from
// the home screen's banner for an optional one; a run that downloads from the stand-in service
// and installs through recording stand-ins for pkexec and xdg-open first on PATH; the failure
// text, its report, the kept package; skipping a version; and how it looks.

#include <gtest/gtest.h>

#include "support/files.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "async/gio.h"
#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "screens/update_screen.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::click;
using test::runTask;
namespace fs = std::filesystem;

namespace {

const std::string kNoRights =
    "Не удалось получить права администратора: окно пароля закрыто или нет агента polkit (на "
    "Hyprland — hyprpolkitagent). Установите обновление в терминале:\n";
const std::string kTail = "\nи перезапустите Zolvo VPN";
const std::string kDamaged = "Файл обновления повреждён — попробуйте ещё раз";
const std::string kReportPrefix = "Обновление не установилось: ";
const std::string kUnsigned = "Обновление не подписано контрольной суммой — установка отменена";

// Downloads land in the temporary directory: one of this test's own, removed at its end. Set
// before anything asks GLib for it.
class OwnTemporaryDirectory : public ::testing::Environment {
 public:
  OwnTemporaryDirectory() { g_setenv("TMPDIR", _dir.c_str(), TRUE); }
  void TearDown() override { fs::remove_all(_dir); }

 private:
  static std::string make() {
    std::string pattern = (fs::temp_directory_path() / "zolvo-update-screen-XXXXXX").string();
    return g_mkdtemp(pattern.data());
  }
  std::string _dir = make();
};
[[maybe_unused]] const auto* const kTemporary =
    ::testing::AddGlobalTestEnvironment(new OwnTemporaryDirectory);

using test::readAll;
using test::writeFile;

class UpdateScreenTest : public test::ScreenTest {
 protected:
  static constexpr const char* kDeb = "zolvo-vpn_9.0.0_amd64.deb";

  UpdateScreenTest() : _savedPath(g_getenv("PATH")) {
    // Several chunks, so that the download reports progress more than once.
    std::mt19937 random(11);
    std::string package(2 * 1024 * 1024 + 77, '\0');
    for (char& c : package) c = static_cast<char>(random());
    for (const char* name : {kDeb, "zolvo-vpn-9.0.0.zip"}) writeFile(packages.file(name), package);
    g_setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), TRUE);
    // Gives way only once the test lets it, so that the screen can be seen while it installs.
    standIn("pkexec",
            "while [ ! -e '" + bin.file("release") + "' ]; do sleep 0.05; done; exit 126");
    standIn("xdg-open", "exit 0");
  }
  ~UpdateScreenTest() override {
    release();
    g_setenv("PATH", _savedPath.c_str(), TRUE);
  }

  // Offers version 9.0.0 with `package` (and more of a data file's "update" keys), and lets the
  // state learn of it. The service's address is stored, as a sign-in stores it.
  void offer(bool force, test::DevService::Json update = test::DevService::Json::object(),
             const std::string& package = kDeb) {
    if (!update.contains("version")) update["version"] = "9.0.0";
    update["file"] = packages.file(package);
    update["force"] = force;
    service->setData({{"update", update}});
    prefs->setString("api_url", service->baseUrl());
    runTask(state.checkUpdate());
    ASSERT_TRUE(state.availableUpdate.has_value());
  }

  UpdateScreen* shownScreen() { return dynamic_cast<UpdateScreen*>(&app->topScreen()); }

  // A program NAME in `bin` that appends its arguments, one a line, to NAME.args, then runs
  // `body` (shell).
  void standIn(const std::string& name, const std::string& body) const {
    writeFile(bin.file(name),
              "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\n' \"$word\"; done >> '" +
                  bin.file(name + ".args") + "'\n" + body + "\n",
              0755);
  }
  std::string argumentsOf(const std::string& name) const {
    return readAll(bin.file(name + ".args"));
  }
  void release() const { writeFile(bin.file("release"), ""); }

  int downloads() const {
    int count = 0;
    for (const auto& request : service->requests()) {
      count += request["path"].get<std::string>().starts_with("/downloads/");
    }
    return count;
  }

  // Waits for the run to end: the button is back.
  void waitForIdle(UpdateScreen& screen) {
    waitFor([&] { return screen.updateButton().get_visible(); }, "the run ends");
    test::settle();
  }

  // Waits for the `count`th report and gives it.
  test::DevService::Json waitForReport(std::size_t count) {
    waitFor([&] { return service->reports().size() >= count; }, "the report arrives");
    auto reports = service->reports();
    EXPECT_EQ(reports.size(), count);
    return reports.empty() ? test::DevService::Json() : reports.back();
  }

  test::TempDir packages;
  test::TempDir bin;

 private:
  std::string _savedPath;
};

TEST(UpdateScreenTexts, ProgressAndFailureTexts) {
  const std::pair<double, const char*> progress[] = {
      {0, "Загрузка… 0%"},        {0.004, "Загрузка… 0%"},   {0.005, "Загрузка… 1%"},
      {0.5, "Загрузка… 50%"},     {0.996, "Загрузка… 100%"}, {1, "Запуск установки…"},
      {1.7, "Запуск установки…"},
  };
  for (const auto& [value, text] : progress) EXPECT_EQ(updateProgressText(value), text) << value;

  const std::pair<std::exception_ptr, std::string> failures[] = {
      {std::make_exception_ptr(UpdateError(kDamaged)), kDamaged},
      {std::make_exception_ptr(std::runtime_error("Exception: нет места")), "нет места"},
      {std::make_exception_ptr(std::runtime_error("нет места: Exception: x")),
       "нет места: Exception: x"},
      {std::make_exception_ptr(async::GioError(g_error_new_literal(G_IO_ERROR, 5, "Нет файла"))),
       "Нет файла"},
      // A platform failure without a message gives its code.
      {std::make_exception_ptr(async::GioError(g_error_new_literal(G_IO_ERROR, 5, ""))), "5"},
  };
  for (const auto& [failure, text] : failures) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      EXPECT_EQ(updateFailureText(error), text);
    }
  }
}

TEST_F(UpdateScreenTest, AMandatoryUpdateIsTheOnlyScreenAndHasNoWayBack) {
  // Signed out too: the update comes before the login screen.
  offer(true, {{"notes",
                {{{"version", "9.0.0"}, {"notes", "Быстрее подключение"}},
                 {{"version", "8.5.0"}, {"notes", ""}},
                 {{"version", "8.0.0"}, {"notes", "Тёмная тема"}}}}});
  VpnApp& view = showApp();
  ASSERT_EQ(view.firstScreenKind(), FirstScreen::update);
  auto& screen = first<UpdateScreen>();
  EXPECT_FALSE(screen.titleBar().get_visible());
  EXPECT_EQ(screen.heading().get_text(), "Необходимо обновление");
  EXPECT_EQ(screen.explanation().get_text(),
            "Для продолжения работы установите версию 9.0.0. Текущая версия больше не "
            "поддерживается.");
  EXPECT_TRUE(screen.notesLabel().get_visible());
  EXPECT_EQ(screen.notesLabel().get_text(), "ЧТО НОВОГО");
  EXPECT_TRUE(screen.notesBox().get_visible());
  EXPECT_EQ(screen.notes().get_text(), "9.0.0: Быстрее подключение\n\n8.0.0: Тёмная тема");
  EXPECT_TRUE(screen.updateButton().get_visible());
  EXPECT_EQ(screen.updateButtonText(), "ОБНОВИТЬ");
  EXPECT_FALSE(screen.progressBar().get_visible());
  EXPECT_FALSE(screen.errorLabel().get_visible());
  EXPECT_FALSE(screen.skipButton().get_visible());
  saveScreenshot("update_screen_mandatory");

  // The back key is refused.
  test::key(XK_Escape);
  EXPECT_EQ(&view.topScreen(), &screen);
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::update);

  // A later offer that is not mandatory gives the screens of a signed-out user back.
  offer(false);
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::login);
}

TEST_F(UpdateScreenTest, ARunShowsProgressAndAFailedInstallIsShownReportedAndRetriedFromTheFile) {
  signIn();
  offer(true);
  VpnApp& view = showApp();
  auto& screen = first<UpdateScreen>();
  std::vector<std::string> texts;
  auto recorder = screen.progressText().property_label().signal_changed().connect(
      [&] { texts.push_back(screen.progressText().get_text()); });

  click(screen.updateButton());
  waitFor([&] { return fs::exists(bin.file("pkexec.args")); }, "the installation starts");
  test::settle();
  // Busy: the bar is full, and neither the button nor the skip shows.
  EXPECT_TRUE(screen.progressBar().get_visible());
  EXPECT_DOUBLE_EQ(screen.progressBar().value(), 1.0);
  EXPECT_EQ(screen.progressText().get_text(), "Запуск установки…");
  EXPECT_FALSE(screen.updateButton().get_visible());
  EXPECT_FALSE(screen.skipButton().get_visible());
  ASSERT_GT(texts.size(), 2u) << "progress while downloading";
  EXPECT_EQ(texts.front(), "Загрузка… 0%");
  EXPECT_EQ(texts.back(), "Запуск установки…");
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].starts_with("Загрузка… ")) << texts[i];
  }
  saveScreenshot("update_screen_installing");

  // The polkit dialog was closed.
  release();
  waitForIdle(screen);
  recorder.disconnect();
  ASSERT_TRUE(screen.downloadedFile());
  const std::string file = *screen.downloadedFile();
  EXPECT_EQ(fs::path(file).filename(), kDeb);
  EXPECT_EQ(readAll(file), readAll(packages.file(kDeb)));
  EXPECT_EQ(argumentsOf("pkexec"), "dpkg\n-i\n" + file + "\n");
  const std::string error = kNoRights + "sudo dpkg -i " + file + kTail;
  EXPECT_TRUE(screen.errorLabel().get_visible());
  EXPECT_EQ(screen.errorLabel().get_text(), error);
  EXPECT_EQ(screen.updateButtonText(), "УСТАНОВИТЬ");
  EXPECT_FALSE(screen.progressBar().get_visible());
  EXPECT_FALSE(screen.skipButton().get_visible());
  saveScreenshot("update_screen_failed");

  // The user drags across the text to copy the command.
  Gtk::Label& label = screen.errorLabel();
  test::pointerTo(label, 1, 1);
  test::pointerButton(true);
  test::pointerTo(label, label.get_allocated_width() - 1, label.get_allocated_height() - 1);
  test::pointerButton(false);
  int start = 0;
  int end = 0;
  EXPECT_TRUE(label.get_selection_bounds(start, end));
  EXPECT_GT(end - start, 0);

  auto report = waitForReport(1);
  EXPECT_EQ(report["login"], "demo");
  EXPECT_EQ(report["report"]["level"], "error");
  EXPECT_EQ(report["report"]["message"], kReportPrefix + error);
  EXPECT_EQ(report["report"]["details_gz"], "");

  // The next press installs the same file again without downloading it.
  const int downloaded = downloads();
  click(screen.updateButton());
  waitFor([&] { return argumentsOf("pkexec").size() == 2 * ("dpkg\n-i\n" + file + "\n").size(); },
          "the second installation");
  waitForIdle(screen);
  EXPECT_EQ(downloads(), downloaded);
  EXPECT_EQ(screen.errorLabel().get_text(), error);
  EXPECT_EQ(waitForReport(2)["report"]["message"], kReportPrefix + error);
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::update);
}

// A forced offer that this client will not install must not lock the user out: the screen says
// why, reports it, and lets the user go on with the current version.
TEST_F(UpdateScreenTest, AForcedOfferThatIsNotInstalledCanBeLeftWithTheCurrentVersion) {
  signIn();
  offer(true, {{"sha256", nullptr}});
  VpnApp& view = showApp();
  auto& screen = first<UpdateScreen>();
  EXPECT_FALSE(screen.updateButton().get_visible());
  EXPECT_TRUE(screen.errorLabel().get_visible());
  EXPECT_EQ(screen.errorLabel().get_text(), kUnsigned);
  EXPECT_FALSE(screen.skipButton().get_visible());
  ASSERT_TRUE(screen.continueButton().get_visible());
  EXPECT_EQ(waitForReport(1)["report"]["message"], kReportPrefix + kUnsigned);

  click(screen.continueButton());
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::home);
  EXPECT_EQ(downloads(), 0);
  // The same offer from the next check keeps the user where they are and is not reported again.
  runTask(state.checkUpdate());
  settleTasks();
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::home);
  EXPECT_EQ(service->reports().size(), 1u);
  // A corrected offer is required again.
  offer(true);
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::update);
}

TEST_F(UpdateScreenTest, AKeptPackageServesOnlyTheOfferItWasDownloadedFor) {
  signIn();
  offer(true);
  showApp();
  auto& screen = first<UpdateScreen>();
  click(screen.updateButton());
  release();  // the polkit dialog is closed at once
  waitFor([&] { return screen.downloadedFile().has_value(); }, "the download ends");
  waitForIdle(screen);
  EXPECT_EQ(screen.updateButtonText(), "УСТАНОВИТЬ");
  const int downloaded = downloads();

  offer(true, {{"version", "9.0.1"}});
  test::settle();
  EXPECT_FALSE(screen.downloadedFile());
  EXPECT_EQ(screen.updateButtonText(), "ОБНОВИТЬ");
  click(screen.updateButton());
  waitForIdle(screen);
  EXPECT_EQ(downloads(), downloaded + 1);
  EXPECT_EQ(screen.updateButtonText(), "УСТАНОВИТЬ");
}

TEST_F(UpdateScreenTest, EachRunEndsIdleWithItsFailureAndWhatItKept) {
  signIn();
  using Json = test::DevService::Json;
  const std::string zip = "zolvo-vpn-9.0.0.zip";
  const std::string started = "Запуск установки…";
  const std::string nothingYet = "Загрузка… 0%";
  struct Case {
    std::string what;
    Json update;
    std::string package;
    std::optional<Json> fault;
    std::string lastProgress;          // the progress text last shown
    std::optional<std::string> error;  // none: no failure and no report
    const char* button;
  };
  const Case cases[] = {
      // The whole package arrives before its digest is found wrong.
      {"damaged download",
       {{"sha256", std::string(64, '0')}},
       kDeb,
       std::nullopt,
       started,
       kDamaged,
       "ОБНОВИТЬ"},
      {"status 503", Json::object(), kDeb,
       Json{{"endpoint", "download"}, {"status", 503}, {"times", 1}}, nothingYet,
       "Сервер вернул 503", "ОБНОВИТЬ"},
      // A package that the program does not install itself: its folder opens, the program goes on.
      {"zip package", Json::object(), zip, std::nullopt, started, std::nullopt, "УСТАНОВИТЬ"},
      // Without a length or a size nothing tells how far the download is.
      {"no length, no size",
       {{"chunked", true}, {"size", nullptr}},
       zip,
       std::nullopt,
       nothingYet,
       std::nullopt,
       "УСТАНОВИТЬ"},
  };
  std::size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.reset();
    app.reset();
    fs::remove(bin.file("xdg-open.args"));
    offer(true, c.update, c.package);
    if (c.fault) service->setFault(*c.fault);
    showApp();
    auto& screen = first<UpdateScreen>();
    std::vector<std::string> texts;
    auto recorder = screen.progressText().property_label().signal_changed().connect(
        [&] { texts.push_back(screen.progressText().get_text()); });
    click(screen.updateButton());
    waitForIdle(screen);
    recorder.disconnect();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), nothingYet);
    EXPECT_EQ(texts.back(), c.lastProgress);
    EXPECT_EQ(screen.updateButtonText(), c.button);
    EXPECT_EQ(screen.errorLabel().get_visible(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(screen.errorLabel().get_text(), *c.error);
      EXPECT_EQ(waitForReport(++reports)["report"]["message"], kReportPrefix + *c.error);
    } else {
      waitFor(
          [&] {
            return argumentsOf("xdg-open") ==
                   fs::path(*screen.downloadedFile()).parent_path().string() + "\n";
          },
          "the folder opens");
      EXPECT_EQ(service->reports().size(), reports);
    }
  }
}

TEST_F(UpdateScreenTest, ARunOutlivesItsScreen) {
  signIn();
  offer(true);
  VpnApp& view = showApp();
  click(first<UpdateScreen>().updateButton());
  waitFor([&] { return fs::exists(bin.file("pkexec.args")); }, "the installation starts");

  // The offer is withdrawn while the installation runs: the home screen replaces this one.
  service->setData({{"update", nullptr}});
  runTask(state.checkUpdate());
  ASSERT_EQ(view.firstScreenKind(), FirstScreen::home);
  test::runLoopFor(400ms);
  // The report's answer comes late: the report is still running when the service has it.
  service->setFault({{"endpoint", "logs"}, {"stall_after_headers_ms", 1500}, {"times", 1}});
  release();
  // The failure still reaches the service.
  EXPECT_TRUE(waitForReport(1)["report"]["message"].get<std::string>().starts_with(kReportPrefix +
                                                                                   kNoRights));
  // The state keeps track of the report, so that nothing resumes it once the state is gone.
  EXPECT_EQ(state.backgroundTasks(), 1);
  settleTasks();
}

TEST_F(UpdateScreenTest, AnOptionalUpdateOpensFromTheBannerAndCanBeLeftOrSkipped) {
  signIn();
  offer(false);
  VpnApp& view = showApp();
  auto& home = first<HomeScreen>();
  auto open = [&]() -> UpdateScreen& {
    click(home.banner().updateButton());
    EXPECT_EQ(view.pushedCount(), 1u);
    UpdateScreen* screen = shownScreen();
    if (screen == nullptr) throw std::logic_error("no update screen on top");
    waitForSlide();
    return *screen;
  };
  auto waitForHome = [&] {
    waitFor([&] { return view.pushedCount() == 0 && &view.topScreen() == &home; }, "home again");
    // The banner's button takes clicks only once home has slid back in.
    waitForSlide();
  };

  UpdateScreen& screen = open();
  EXPECT_TRUE(screen.titleBar().get_visible());
  EXPECT_EQ(screen.titleBar().title().get_text(), "ОБНОВЛЕНИЕ");
  EXPECT_EQ(screen.heading().get_text(), "Доступна новая версия");
  EXPECT_EQ(screen.explanation().get_text(), "Версия 9.0.0 готова к установке.");
  // No notes: neither their label nor their box.
  EXPECT_FALSE(screen.notesLabel().get_visible());
  EXPECT_FALSE(screen.notesBox().get_visible());
  EXPECT_EQ(screen.updateButtonText(), "ОБНОВИТЬ");
  EXPECT_TRUE(screen.skipButton().get_visible());
  EXPECT_EQ(screen.skipButton().text(), "Пропустить эту версию");
  saveScreenshot("update_screen_optional");

  // Back by the arrow and by the back key.
  click(screen.titleBar().backButton());
  waitForHome();
  open();
  test::key(XK_Escape);
  waitForHome();
  EXPECT_TRUE(home.banner().get_visible());

  click(open().skipButton());
  waitForHome();
  EXPECT_EQ(prefs->getString("skipped_update"), "9.0.0");
  EXPECT_TRUE(state.updateDismissed());
  EXPECT_FALSE(home.banner().get_visible());
}

}  // namespace
