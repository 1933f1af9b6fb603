// Pictures of the screens in both themes and in the launcher's window size, for a person to look
// at: `./dev screenshots` writes them under build/dev/tests/artifacts. Not a test: it checks
// nothing that the screen tests do not.

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "screens/login_screen.h"
#include "screens/password_screen.h"
#include "screens/routing_screen.h"
#include "screens/servers_screen.h"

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

  // The screen that `tile` of the home screen opens, once it has slid in.
  template <class S>
  S& openFromHome(Gtk::Widget& tile) {
    test::click(tile);
    auto* screen = dynamic_cast<S*>(&app->topScreen());
    if (screen == nullptr) throw std::logic_error("the tile opened another screen");
    waitForSlide();
    return *screen;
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
  engine.blocked = KillSwitchSettings{.on = true};
  state.notify();
  inBothThemes("home-blocked");
}

TEST_F(Screenshots, HomeInTheLaunchersWindowSize) {
  signIn();
  showApp(1280, 720);
  saveScreenshot("home-wide");
  test::runTask(state.select(Selection::chain(1)));
  state.notify();
  saveScreenshot("home-cascade");
}

TEST_F(Screenshots, LoginWithItsButtonDisabled) {
  showApp(1280, 720);
  first<LoginScreen>().signInButton().setOnPressed({});
  saveScreenshot("login-disabled-button-light");
}

TEST_F(Screenshots, Servers) {
  signIn();
  prefs->setString("selection", "e:202");
  showApp();
  openFromHome<ServersScreen>(first<HomeScreen>().serverTile());
  inBothThemes("servers");
}

TEST_F(Screenshots, Routing) {
  signIn();
  showApp();
  openFromHome<RoutingScreen>(first<HomeScreen>().routingTile());
  inBothThemes("routing");
}

TEST_F(Screenshots, PasswordWithABrokenRule) {
  signIn();
  showApp();
  auto& screen = openFromHome<PasswordScreen>(first<HomeScreen>().accountTile());
  screen.currentField().setText("x");
  screen.newField().setText("123");
  screen.repeatField().setText("123");
  test::click(screen.saveButton());
  inBothThemes("password");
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
