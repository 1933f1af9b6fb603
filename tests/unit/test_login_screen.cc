// The login screen on a real display: what it hands to AppState.login, the address field,
// progress and errors as the state reports them.

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "screens/login_screen.h"
#include "ui/theme.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::click;

namespace {

// Runs each test on the app that showApp() puts up, against the fixture's service, preferences and
// state. screen() looks the login screen up at each call, so it also fits a test that tears the
// app down and shows it again.
class LoginScreenTest : public test::ScreenTest {
 protected:
  LoginScreen& screen() { return first<LoginScreen>(); }

  // The body of the last sign-in request the service received.
  test::DevService::Json lastLogin() const {
    // Later matches overwrite earlier ones, so the last request wins. With no sign-in request the
    // value stays as it was constructed.
    test::DevService::Json found;
    for (const auto& request : service->requests()) {
      if (request["path"] == "/api/auth/login") found = request["body"];
    }
    // A body recorded as plain text is parsed, so tests can index its fields either way.
    if (found.is_string()) found = test::DevService::Json::parse(found.get<std::string>());
    return found;
  }
};

TEST_F(LoginScreenTest, AddressFieldOffersTheStoredOrTheDefaultAddress) {
  showApp();
  EXPECT_FALSE(screen().addressShown());
  EXPECT_EQ(screen().addressToggle().text(), "Изменить адрес сервера");
  click(screen().addressToggle());
  ASSERT_NE(screen().addressField(), nullptr);
  EXPECT_TRUE(screen().addressField()->is_visible());
  EXPECT_EQ(screen().addressField()->text(), std::string(defaultApiUrl));
  EXPECT_EQ(screen().addressToggle().text(), "Скрыть адрес сервера");
  click(screen().addressToggle());
  EXPECT_FALSE(screen().addressField()->is_visible());

  // A new screen starts hidden and reads the stored address.
  app.reset();
  // Only the app and the window are dropped; the preferences stay, so the next showApp() builds a
  // new screen over the address stored below.
  window.reset();
  prefs->setString("api_url", "https://vpn.example");
  showApp();
  EXPECT_FALSE(screen().addressShown());
  click(screen().addressToggle());
  EXPECT_EQ(screen().addressField()->text(), "https://vpn.example");
}

TEST_F(LoginScreenTest, SubmitsTheTrimmedAddressAndTheFieldsAsTyped) {
  showApp();
  click(screen().addressToggle());
  // No address is stored in this test, so the service can receive the request only through this
  // field, and only if the spaces around the address are removed.
  screen().addressField()->setText("  " + service->baseUrl() + "  ");
  // Hidden again: the edited address still counts.
  click(screen().addressToggle());
  // The login goes out as "demo", trimmed and in lower case, while the password keeps its trailing
  // space.
  screen().loginField().setText(" Demo ");
  screen().passwordField().setText("wrong password ");
  click(screen().signInButton());
  // The sign-in goes on after the click, so the request and the error are read only when its tasks
  // are done.
  settleTasks();
  EXPECT_EQ(prefs->getString("api_url"), std::nullopt) << "a failed login stores nothing";
  auto body = lastLogin();
  EXPECT_EQ(body["username"], "demo");
  EXPECT_EQ(body["password"], "wrong password ");
  // The service's own message, in red above the button.
  ASSERT_TRUE(state.error);
  EXPECT_TRUE(screen().errorLabel().get_visible());
  EXPECT_EQ(screen().errorLabel().get_text(), *state.error);
  EXPECT_TRUE(screen().errorLabel().get_style_context()->has_class("accent-text"));
}

TEST_F(LoginScreenTest, AnAddressNeverShownIsTheStoredOne) {
  // The address field is never opened here, so reaching the home screen shows that the stored
  // address was used.
  prefs->setString("api_url", service->baseUrl());
  showApp();
  click(*screen().loginField().entry());
  type("demo");
  click(*screen().passwordField().entry());
  type("demo-password");
  // Enter in the password field signs in.
  test::key(XK_Return);
  waitFor([&] { return app->firstScreenKind() == FirstScreen::home; }, "home screen");
  // The message is evaluated only if the expectation fails, and then the error is set, so
  // dereferencing it is valid.
  EXPECT_FALSE(state.error) << *state.error;
}

TEST_F(LoginScreenTest, WhileSigningInTheButtonSpinsAndNeitherItNorEnterStartsAnother) {
  showApp();
  // Set by hand with no request under way, which keeps the busy state for as long as the test
  // needs it. notify() makes the screen follow.
  state.loggingIn = true;
  state.notify();
  EXPECT_FALSE(screen().signInButton().enabled());
  EXPECT_FALSE(screen().signInButton().is_sensitive());
  click(screen().signInButton());
  click(screen().addressToggle());
  // With valid credentials and the service's own address filled in, a sign-in started by mistake
  // would appear in requests().
  screen().addressField()->setText(service->baseUrl());
  screen().loginField().setText("demo");
  screen().passwordField().setText("demo-password");
  // A click on the shapes focuses the password field; Enter there starts no second sign-in.
  click(*screen().passwordField().entry());
  test::key(XK_Return);
  // Nothing signals that a request did not happen, so a wrong one gets 200 ms to arrive.
  test::runLoopFor(200ms);
  EXPECT_TRUE(service->requests().empty());

  state.loggingIn = false;
  state.notify();
  // The same key in the same field now signs in, so `loggingIn` alone held it back before.
  test::key(XK_Return);
  waitFor([&] { return state.loggedIn(); }, "signed in");
  settleTasks();
  EXPECT_EQ(app->firstScreenKind(), FirstScreen::home);
}

TEST_F(LoginScreenTest, ErrorsComeAndGoWithTheState) {
  showApp();
  EXPECT_FALSE(screen().errorLabel().get_visible());
  state.error = "Нет связи с сервером. Проверьте адрес сервера и интернет.";
  state.notify();
  EXPECT_TRUE(screen().errorLabel().get_visible());
  EXPECT_EQ(screen().errorLabel().get_text(), *state.error);
  state.error.reset();
  // The label changes on notify(), so clearing the error needs the call just as setting it did.
  state.notify();
  EXPECT_FALSE(screen().errorLabel().get_visible());
}

TEST_F(LoginScreenTest, ControlsCarryAccessibleNames) {
  showApp();
  // Opened first so that the address field can be checked; the toggle's accessible name then has
  // to be its changed text, not the initial one.
  click(screen().addressToggle());
  EXPECT_EQ(screen().loginField().entry()->get_accessible()->get_name(), "Логин");
  EXPECT_EQ(screen().passwordField().entry()->get_accessible()->get_name(), "Пароль");
  EXPECT_EQ(screen().addressField()->entry()->get_accessible()->get_name(), "Адрес сервера");
  EXPECT_EQ(screen().signInButton().get_accessible()->get_name(), "ВОЙТИ");
  EXPECT_EQ(screen().addressToggle().get_accessible()->get_name(), "Скрыть адрес сервера");
}

}  // namespace
