// The client with the keyboard alone: real key presses on the test's X server, against the
// stand-in service and the engine double. The focus is always on a control in sight.

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "screens/login_screen.h"
#include "screens/password_screen.h"
#include "screens/routing_screen.h"
#include "screens/servers_screen.h"
#include "screens/update_screen.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::key;
using test::runTask;

namespace {

class KeyboardTest : public test::ScreenTest {
 protected:
  // The focus is on a control of the screen on view, and the window shows where it is.
  void expectFocusInSight() {
    Gtk::Widget* focus = window->get_focus();
    ASSERT_NE(focus, nullptr) << "nothing has the focus";
    EXPECT_TRUE(focus->get_mapped());
    EXPECT_TRUE(focus->is_ancestor(app->topScreen())) << "the focus is off the screen on view";
    EXPECT_TRUE(window->get_focus_visible());
  }

  // Presses Tab until `target` has the focus; fails when a whole round of the screen misses it.
  void tabTo(Gtk::Widget& target) {
    for (int i = 0; i < 40 && window->get_focus() != &target; ++i) {
      key(XK_Tab);
      expectFocusInSight();
    }
    ASSERT_EQ(window->get_focus(), &target) << "Tab never reaches " << target.get_name();
  }

  template <class S>
  S& top() {
    waitForSlide();
    auto* screen = dynamic_cast<S*>(&app->topScreen());
    if (screen == nullptr) throw std::logic_error("another screen is on top");
    return *screen;
  }

  // Signed in, with an update offered, in the launcher's window size.
  void showSignedInWithAnOffer() {
    signIn();
    UpdateInfo offer;
    offer.version = "2.0.0";
    state.availableUpdate = offer;
    showApp(1280, 720);
  }

  void waitForHomeOnTop() {
    waitFor([&] { return app->firstScreenKind() == FirstScreen::home && app->pushedCount() == 0; },
            "the home screen is on top");
    waitForSlide();
  }
};

TEST_F(KeyboardTest, SignInConnectChooseSaveChangeThePasswordAndSignOut) {
  prefs->setString("api_url", service->baseUrl());
  showApp(1280, 720);

  // Sign-in: the login field has the focus at start.
  auto& login = first<LoginScreen>();
  ASSERT_EQ(window->get_focus(), login.loginField().entry());
  type("demo");
  tabTo(*login.passwordField().entry());
  type("demo-password");
  key(XK_Return);
  waitFor([&] { return app->firstScreenKind() == FirstScreen::home; }, "signed in");
  settleTasks();
  auto& home = first<HomeScreen>();
  expectFocusInSight();

  // Connect.
  tabTo(home.powerButton());
  key(XK_space);
  waitFor([&] { return state.status.state == VpnState::connected; }, "connected");
  expectFocusInSight();

  // Another server's endpoint.
  tabTo(home.serverTile());
  key(XK_Return);
  auto& servers = top<ServersScreen>();
  expectFocusInSight();
  OptionRow* wanted = servers.rows().at(4);
  ASSERT_EQ(wanted->title(), "WireGuard");
  tabTo(*wanted);
  key(XK_space);
  waitForHomeOnTop();
  settleTasks();
  EXPECT_EQ(state.selection(), Selection::endpoint(202));
  // Back where the user left off.
  EXPECT_EQ(window->get_focus(), &home.serverTile());
  expectFocusInSight();

  // Routing: all traffic through the VPN, saved, and back with Escape.
  tabTo(home.routingTile());
  key(XK_Return);
  auto& routing = top<RoutingScreen>();
  tabTo(routing.modeRow(RoutingMode::all));
  key(XK_space);
  // Tab goes through the text area instead of typing into it.
  tabTo(*routing.proxyField().textView());
  tabTo(routing.saveButton());
  EXPECT_EQ(routing.proxyField().text().raw().find('\t'), std::string::npos);
  key(XK_Return);
  waitFor([&] { return toastText() == "Сохранено, переподключаюсь…"; }, "saved");
  settleTasks();
  EXPECT_EQ(state.routing().mode, RoutingMode::all);
  key(XK_Escape);
  waitForHomeOnTop();
  EXPECT_EQ(window->get_focus(), &home.routingTile());

  // The password.
  tabTo(home.accountTile());
  key(XK_Return);
  auto& password = top<PasswordScreen>();
  tabTo(*password.currentField().entry());
  type("demo-password");
  tabTo(*password.newField().entry());
  type("new-password-1");
  tabTo(*password.repeatField().entry());
  type("new-password-1");
  key(XK_Return);
  waitForHomeOnTop();
  settleTasks();
  EXPECT_EQ(toastText(), "Пароль изменён. На других устройствах нужно войти заново.");
  expectFocusInSight();

  // Sign-out: the login screen, its login field focused again.
  tabTo(home.header().logoutButton());
  key(XK_Return);
  waitFor([&] { return app->firstScreenKind() == FirstScreen::login; }, "signed out");
  settleTasks();
  waitForSlide();
  EXPECT_EQ(window->get_focus(), first<LoginScreen>().loginField().entry());
  EXPECT_EQ(engine.status(), kDisconnected);
}

// Escape, Alt+Left and the back key leave each pushed screen, from wherever the focus is.
TEST_F(KeyboardTest, BackKeysLeaveEveryPushedScreen) {
  showSignedInWithAnOffer();
  const std::pair<const char*, unsigned> backs[] = {{"Escape", XK_Escape}, {"Alt+Left", XK_Left}};
  for (Destination destination :
       {Destination::servers, Destination::routing, Destination::password, Destination::update}) {
    for (const auto& [name, keysym] : backs) {
      SCOPED_TRACE(name);
      app->push(screenFor(destination, state, *app));
      waitForSlide();
      ASSERT_EQ(app->pushedCount(), 1u);
      // Inside a text field, too.
      if (auto* password = dynamic_cast<PasswordScreen*>(&app->topScreen())) {
        password->currentField().entry()->grab_focus();
      }
      if (keysym == XK_Left) {
        test::keyWith(XK_Alt_L, XK_Left);
      } else {
        key(keysym);
      }
      waitFor([&] { return app->pushedCount() == 0; }, "back on the home screen");
      waitForSlide();
    }
  }
  // A plain Left is no way back: it moves the caret.
  app->push(screenFor(Destination::password, state, *app));
  auto& password = top<PasswordScreen>();
  password.currentField().entry()->grab_focus();
  key(XK_Left);
  EXPECT_EQ(app->pushedCount(), 1u);
}

TEST_F(KeyboardTest, AfterSkippingTheVersionTheFocusIsInSight) {
  showSignedInWithAnOffer();
  auto& home = first<HomeScreen>();
  tabTo(home.banner().updateButton());
  key(XK_Return);
  auto& update = top<UpdateScreen>();
  tabTo(update.skipButton());
  key(XK_space);
  waitForHomeOnTop();
  settleTasks();
  EXPECT_FALSE(home.banner().get_visible());
  expectFocusInSight();
}

// Every control of every screen has a name of its own for a screen reader.
TEST_F(KeyboardTest, NoTwoControlsOfAScreenShareAName) {
  showApp(1280, 720);
  expectDistinctNames(app->topScreen());
  first<LoginScreen>().addressToggle().clicked();
  test::settle();
  expectDistinctNames(app->topScreen());
  window.reset();
  app.reset();
  showSignedInWithAnOffer();
  for (Destination destination :
       {Destination::servers, Destination::routing, Destination::password, Destination::update}) {
    app->push(screenFor(destination, state, *app));
    waitForSlide();
    expectDistinctNames(app->topScreen());
    app->pop();
    waitForSlide();
  }
}

// The ring in the accent colour just outside a focused control.
bool accentRingAbove(Gtk::Window& window, Gtk::Widget& widget) {
  auto image = test::render(window);
  int x = 0;
  int y = 0;
  widget.translate_coordinates(window, 0, 0, x, y);
  unsigned argb = test::pixel(image, x + widget.get_allocated_width() / 2, y - 4);
  int red = (argb >> 16) & 0xFF;
  int green = (argb >> 8) & 0xFF;
  return red > 180 && green < 120;
}

TEST_F(KeyboardTest, TheAdBlockingSwitchShowsItsFocus) {
  signIn();
  showApp(1280, 720);
  app->push(screenFor(Destination::routing, state, *app));
  auto& routing = top<RoutingScreen>();
  EXPECT_FALSE(accentRingAbove(*window, routing.adsSwitch()));
  tabTo(routing.adsSwitch());
  test::settle();

  EXPECT_TRUE(accentRingAbove(*window, routing.adsSwitch()));
  saveScreenshot("focus-ring-switch");
  const bool before = routing.adsSwitch().get_active();
  key(XK_space);
  // The switch moves over a short animation.
  waitFor([&] { return routing.adsSwitch().get_active() != before; }, "the switch flips");
  EXPECT_EQ(routing.workingCopy().blockAds, !before);
}

}  // namespace
