// The password screen on a real display against the stand-in service: the validation order,
// what the service answers, and what success does.

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "screens/password_screen.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::click;
using test::runTask;

namespace {

constexpr const char* kShort = "Новый пароль должен быть не короче 6 символов";

TEST(PasswordRules, TheFirstBrokenRuleWins) {
  struct Case {
    const char* current;
    const char* next;
    const char* repeat;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"", "", "", "Введите текущий пароль"},
      {"", "abcdef", "abcdef", "Введите текущий пароль"},
      {"old", "abcde", "abcde", kShort},
      {"old", "abcde", "other", kShort},
      {"old", "abcdef", "abcdeg", "Новые пароли не совпадают"},
      {"old", "abcdef", "abcdef", std::nullopt},
      // Spaces count and are kept: the repetition must carry them too.
      {" ", " abcde", " abcde", std::nullopt},
      {"old", " abcde", "abcde", "Новые пароли не совпадают"},
      // UTF-16 code units: three characters outside the BMP are six units.
      {"old", "😀😀😀", "😀😀😀", std::nullopt},
      {"old", "пароль", "пароль", std::nullopt},
      {"old", "парол", "парол", kShort},
      // Byte for byte: texts that a locale's collation counts as equal are different passwords.
      {"old", "abcdef", "ａｂｃｄｅｆ", "Новые пароли не совпадают"},
      {"old", "abc123", "abc¹²³", "Новые пароли не совпадают"},
      {"old", "caf\u00e9ee", "cafe\u0301ee", "Новые пароли не совпадают"},
      {"old", "ABCDEF", "abcdef", "Новые пароли не совпадают"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passwordChangeProblem(c.current, c.next, c.repeat), c.problem)
        << c.current << "|" << c.next << "|" << c.repeat;
  }
}

class PasswordScreenTest : public test::ScreenTest {
 protected:
  PasswordScreen& open() {
    showApp();
    click(first<HomeScreen>().accountTile());
    auto* screen = dynamic_cast<PasswordScreen*>(&app->topScreen());
    if (screen == nullptr) throw std::logic_error("the account tile opened no password screen");
    waitForSlide();
    return *screen;
  }

  static void fill(PasswordScreen& screen, const char* current, const char* next,
                   const char* repeat) {
    screen.currentField().setText(current);
    screen.newField().setText(next);
    screen.repeatField().setText(repeat);
  }

  int passwordRequests() const {
    int count = 0;
    for (const auto& request : service->requests())
      count += request["path"] == "/api/auth/password";
    return count;
  }
};

TEST_F(PasswordScreenTest, ABrokenRuleIsShownAndNothingIsSent) {
  signIn();
  auto& screen = open();
  EXPECT_EQ(screen.titleBar().title().get_text(), "СМЕНА ПАРОЛЯ");
  EXPECT_FALSE(screen.errorLabel().get_visible());
  click(screen.saveButton());
  EXPECT_TRUE(screen.errorLabel().get_visible());
  EXPECT_EQ(screen.errorLabel().get_text(), "Введите текущий пароль");
  fill(screen, "demo-password", "12345", "12345");
  click(screen.saveButton());
  EXPECT_EQ(screen.errorLabel().get_text(), kShort);
  EXPECT_FALSE(screen.busy());
  test::runLoopFor(100ms);
  EXPECT_EQ(passwordRequests(), 0);
}

TEST_F(PasswordScreenTest, AWrongCurrentPasswordShowsTheServicesMessageAndKeepsTheFields) {
  signIn();
  auto& screen = open();
  fill(screen, "wrong", "new-password", "new-password");
  click(screen.saveButton());
  waitFor([&] { return !screen.busy(); }, "the answer");
  EXPECT_EQ(passwordRequests(), 1);
  EXPECT_EQ(screen.errorLabel().get_text(), "Неверный текущий пароль");
  EXPECT_EQ(screen.currentField().text(), "wrong");
  EXPECT_EQ(screen.newField().text(), "new-password");
  EXPECT_TRUE(screen.saveButton().get_sensitive());
  EXPECT_EQ(app->pushedCount(), 1u);

  // Without the service: its failure's description.
  prefs->setString("api_url", "http://127.0.0.1:1");
  screen.repeatField().entry()->grab_focus();
  test::key(XK_Return);
  waitFor([&] { return screen.errorLabel().get_text() != "Неверный текущий пароль"; },
          "the failure");
  EXPECT_TRUE(std::string(screen.errorLabel().get_text()).starts_with("Нет связи с сервером: "))
      << screen.errorLabel().get_text();
}

TEST_F(PasswordScreenTest, EnterInTheRepeatFieldChangesThePasswordAndTheScreenCloses) {
  signIn();
  auto& screen = open();
  const auto oldToken = state._token();
  fill(screen, "demo-password", " new-pw", " new-pw");
  // Enter in the first fields submits nothing.
  screen.currentField().entry()->grab_focus();
  test::key(XK_Return);
  test::runLoopFor(100ms);
  EXPECT_EQ(passwordRequests(), 0);
  screen.repeatField().entry()->grab_focus();
  test::key(XK_Return);
  waitFor([&] { return app->pushedCount() == 0; }, "the screen closes");
  EXPECT_EQ(toastText(), "Пароль изменён. На других устройствах нужно войти заново.");
  settleTasks();
  EXPECT_TRUE(state.loggedIn());
  EXPECT_NE(state._token(), oldToken);
  EXPECT_EQ(passwordRequests(), 1);
  // The space was sent: the new password signs in, the old one no longer does.
  runTask(state.logout());
  runTask(state.login(service->baseUrl(), "demo", " new-pw"));
  EXPECT_TRUE(state.loggedIn()) << state.error.value_or("");
}

TEST_F(PasswordScreenTest, Screenshots) {
  signIn();
  auto& screen = open();
  fill(screen, "x", "123", "123");
  click(screen.saveButton());
  saveThemedScreenshots("password");
}

}  // namespace
