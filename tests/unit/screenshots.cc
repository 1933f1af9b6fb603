// Pictures of the screens in both themes and in the launcher's window size, for a person to look
// at: `./dev screenshots` writes them under build/dev/tests/artifacts. Not a test: it checks
// nothing that the screen tests do not.

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "screens/login_screen.h"

using namespace zolvo;

namespace {

class Screenshots : public test::ScreenTest {
 protected:
  void inBothThemes(const std::string& name) {
    for (const char* mode : {"light", "dark"}) {
      prefs->setString("theme", mode);
      state.notify();
      saveScreenshot(name + "-" + mode);
    }
    prefs->remove("theme");
    state.notify();
  }

  void setStatus(VpnState s, std::optional<std::string> message = std::nullopt) {
    state.status = {s, std::move(message)};
    state.notify();
  }
};

TEST_F(Screenshots, Login) {
  showApp(480, 800);
  auto& screen = first<LoginScreen>();
  screen.loginField().setText("demo");
  screen.passwordField().setText("secret");
  state.error = "Неверный логин или пароль";
  inBothThemes("login");
  test::click(screen.addressToggle());
  state.loggingIn = true;
  state.notify();
  saveScreenshot("login-busy");
  state.loggingIn = false;
  state.notify();
}

TEST_F(Screenshots, LoginAfterSignOut) {
  signIn();
  showApp(480, 800);
  test::runTask(state.logout());
  settleTasks();
  saveScreenshot("login-after-sign-out");
}

TEST_F(Screenshots, Home) {
  signIn();
  showApp(480, 940);
  UpdateInfo offer;
  offer.version = "1.1.0";
  state.availableUpdate = offer;
  inBothThemes("home");
  for (auto [status, name] : {std::pair{VpnState::connected, "home-connected"},
                              std::pair{VpnState::connecting, "home-connecting"}}) {
    setStatus(status);
    inBothThemes(name);
  }
  state.availableUpdate.reset();
  setStatus(VpnState::error, "xray не открыл порт 10808");
  saveScreenshot("home-error");
}

TEST_F(Screenshots, HomeInTheLaunchersWindowSize) {
  signIn();
  showApp(1280, 720);
  saveScreenshot("home-wide");
}

// Every screen of the demo account in the launcher's default window size, with an update
// offered.
TEST_F(Screenshots, EveryScreenInTheLaunchersWindowSize) {
  signIn();
  UpdateInfo offer;
  offer.version = "1.1.0";
  offer.notes = "Исправлены ошибки переподключения.";
  state.availableUpdate = offer;
  showApp(1280, 720);
  saveScreenshot("home-1280x720-banner");
  const std::pair<Destination, const char*> screens[] = {{Destination::servers, "servers"},
                                                         {Destination::routing, "routing"},
                                                         {Destination::password, "password"},
                                                         {Destination::update, "update"}};
  for (const auto& [destination, name] : screens) {
    app->push(screenFor(destination, state, *app));
    waitForSlide();
    saveScreenshot(std::string(name) + "-1280x720");
    app->pop();
    waitForSlide();
  }
}

}  // namespace
