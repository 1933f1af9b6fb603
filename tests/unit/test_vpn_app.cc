// The root view: which first screen the state calls for, the navigation stack above it, the
// theme mode, and a user's way from signing in over connecting to signing out, through the
// widgets against the stand-in service.

#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "screens/home_screen.h"
#include "screens/login_screen.h"
#include "screens/servers_screen.h"
#include "ui/column.h"
#include "ui/theme.h"

using namespace zolvo;
using namespace std::chrono_literals;
using test::click;

namespace {

class VpnAppTest : public test::ScreenTest {};

UpdateInfo offer(std::string version, bool force) {
  UpdateInfo info;
  info.version = std::move(version);
  info.force = force;
  return info;
}

// A screen that counts its updates and tells when it is gone.
class CountingScreen final : public Screen {
 public:
  explicit CountingScreen(bool* destroyed) : _destroyed(destroyed) {}
  ~CountingScreen() override { *_destroyed = true; }
  void update() override { ++updates; }
  int updates = 0;

 private:
  bool* _destroyed;
};

TEST_F(VpnAppTest, FirstScreenIsTheMandatoryUpdateThenTheSession) {
  struct Case {
    bool signedIn;
    std::optional<UpdateInfo> update;
    FirstScreen expected;
  };
  const Case cases[] = {
      {false, std::nullopt, FirstScreen::login},
      {true, std::nullopt, FirstScreen::home},
      {true, offer("9.0.0", false), FirstScreen::home},
      {false, offer("9.0.0", false), FirstScreen::login},
      {true, offer("9.0.0", true), FirstScreen::update},
      {false, offer("9.0.0", true), FirstScreen::update},
  };
  for (const auto& c : cases) {
    if (c.signedIn) {
      prefs->setString("token", "t");
    } else {
      prefs->remove("token");
    }
    state.availableUpdate = c.update;
    EXPECT_EQ(firstScreenFor(state), c.expected) << c.signedIn << " " << c.update.has_value();
  }
}

TEST_F(VpnAppTest, AMandatoryUpdateReplacesTheHomeScreenAtTheNextNotification) {
  signIn();
  VpnApp& view = showApp();
  ASSERT_NO_THROW(first<HomeScreen>());
  state.availableUpdate = offer("9.0.0", true);
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::home);
  state.notify();
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::update);
  EXPECT_EQ(view.stack().get_visible_child(), &view.firstScreen());
}

TEST_F(VpnAppTest, ANotificationSwitchesTheFirstScreenAndDropsWhatWasPushed) {
  VpnApp& view = showApp();
  ASSERT_NO_THROW(first<LoginScreen>());
  bool destroyed = false;
  view.push(std::make_unique<CountingScreen>(&destroyed));

  prefs->setString("token", "t");
  state.notify();
  EXPECT_EQ(view.firstScreenKind(), FirstScreen::home);
  EXPECT_NO_THROW(first<HomeScreen>());
  EXPECT_EQ(view.pushedCount(), 0u);
  EXPECT_EQ(view.stack().get_visible_child(), &view.firstScreen());
  waitFor([&] { return destroyed; }, "the pushed screen is destroyed");
}

TEST_F(VpnAppTest, FillsTheLaunchersViewWhicheverScreenIsFirst) {
  // The launcher's view is a vertical box that the root view is added to.
  Gtk::Box view(Gtk::ORIENTATION_VERTICAL);
  app = std::make_unique<VpnApp>(state);
  view.add(*app);
  test::KitWindow host(view, 1280, 720);
  EXPECT_EQ(app->get_allocated_height(), view.get_allocated_height());
  prefs->setString("token", "t");
  state.notify();
  test::settle();
  EXPECT_EQ(app->firstScreenKind(), FirstScreen::home);
  EXPECT_EQ(app->get_allocated_height(), view.get_allocated_height());
  view.remove(*app);
}

// Where the login screen's parts lie within the window.
std::vector<Gdk::Rectangle> loginLayout(LoginScreen& login, Gtk::Window& window) {
  Gtk::Widget* parts[] = {&login.titleLabel(),    &login.hintLabel(),    &login.loginField(),
                          &login.passwordField(), &login.signInButton(), &login.addressToggle()};
  std::vector<Gdk::Rectangle> layout;
  for (Gtk::Widget* part : parts) {
    int x = -1;
    int y = -1;
    part->translate_coordinates(window, 0, 0, x, y);
    layout.emplace_back(x, y, part->get_allocated_width(), part->get_allocated_height());
  }
  return layout;
}

TEST_F(VpnAppTest, ALoginScreenBuiltAfterSignOutIsLaidOutLikeTheFirst) {
  VpnApp& view = showApp(1280, 720);
  test::settle();
  auto first = loginLayout(this->first<LoginScreen>(), *window);
  // The title takes one line of its font.
  EXPECT_LT(first[0].get_height(), 40);

  prefs->setString("token", "t");
  state.notify();
  test::settle();
  prefs->remove("token");
  state.notify();
  ASSERT_EQ(view.firstScreenKind(), FirstScreen::login);
  test::settle();
  auto again = loginLayout(this->first<LoginScreen>(), *window);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again[i].get_x(), first[i].get_x()) << i;
    EXPECT_EQ(again[i].get_y(), first[i].get_y()) << i;
    EXPECT_EQ(again[i].get_width(), first[i].get_width()) << i;
    EXPECT_EQ(again[i].get_height(), first[i].get_height()) << i;
  }
  // The column is centred in the window.
  EXPECT_EQ(first[2].get_width(), ui::kColumnWidth);
  EXPECT_EQ(first[2].get_x(), (1280 - ui::kColumnWidth) / 2);
}

TEST_F(VpnAppTest, TabWalksTheLoginScreenTopToBottomWithAnAccentRing) {
  showApp(1280, 720);
  auto& login = first<LoginScreen>();
  Gtk::Widget* order[] = {login.loginField().entry(), login.passwordField().entry(),
                          &login.signInButton(), &login.addressToggle()};
  // The login is typed first.
  ASSERT_EQ(window->get_focus(), login.loginField().entry());
  saveScreenshot("focus-ring-field");
  std::size_t reached = 1;
  for (int i = 0; i < 8 && reached < std::size(order); ++i) {
    test::key(XK_Tab);
    Gtk::Widget* focus = window->get_focus();
    for (std::size_t j = 0; j < std::size(order); ++j) {
      if (focus == order[j] && j >= reached) {
        EXPECT_EQ(j, reached) << "out of order";
        reached = j + 1;
        if (j == 2) saveScreenshot("focus-ring-button");
      }
    }
  }
  EXPECT_EQ(reached, std::size(order)) << "every control is reached with Tab";
  ASSERT_EQ(window->get_focus(), &login.addressToggle());
  saveScreenshot("focus-ring-address-toggle");

  // The ring: accent pixels just outside the focused button, none without the focus.
  auto ringAround = [&](Gtk::Widget& widget) {
    auto image = test::render(*window);
    int x = 0;
    int y = 0;
    widget.translate_coordinates(*window, 0, 0, x, y);
    unsigned argb = test::pixel(image, x + widget.get_allocated_width() / 2, y - 4);
    int red = (argb >> 16) & 0xFF;
    int green = (argb >> 8) & 0xFF;
    return red > 180 && green < 120;
  };
  EXPECT_TRUE(ringAround(login.addressToggle()));
  test::key(XK_Tab);
  test::settle();
  EXPECT_FALSE(ringAround(login.addressToggle()));
}

TEST_F(VpnAppTest, AChosenCascadeIsTitledByItsHopsOnTheHomeScreen) {
  signIn();
  showApp(1280, 720);
  test::runTask(state.select(Selection::chain(1)));
  state.notify();
  EXPECT_EQ(first<HomeScreen>().serverTile().title(), "⛓ Алматы → Франкфурт → Амстердам");
}

TEST_F(VpnAppTest, PushedScreensSlideInFromTheRightAndOutAgain) {
  signIn();
  VpnApp& view = showApp();
  Screen& home = view.firstScreen();
  bool destroyed = false;
  auto owned = std::make_unique<CountingScreen>(&destroyed);
  CountingScreen& pushed = *owned;
  view.push(std::move(owned));
  EXPECT_EQ(view.stack().get_transition_type(), Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  EXPECT_EQ(&view.topScreen(), &pushed);
  EXPECT_EQ(view.stack().get_visible_child(), &pushed);

  // Every notification reaches the screens above the first one too.
  int before = pushed.updates;
  state.notify();
  EXPECT_EQ(pushed.updates, before + 1);

  waitForSlide();
  view.pop();
  EXPECT_EQ(view.stack().get_transition_type(), Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
  EXPECT_EQ(&view.topScreen(), &home);
  EXPECT_EQ(view.stack().get_visible_child(), &home);
  EXPECT_FALSE(destroyed) << "destroyed while it still slides out";
  waitFor([&] { return destroyed; }, "the popped screen is destroyed");
  // The first screen stays.
  view.pop();
  EXPECT_EQ(&view.topScreen(), &home);
}

// The tray's "Все серверы…": the servers screen right above home, whatever was open there.
TEST_F(VpnAppTest, OpenShowsADestinationAboveHomeOnly) {
  VpnApp& view = showApp();
  view.open(Destination::servers);
  EXPECT_EQ(view.pushedCount(), 0u) << "opened above the login screen";

  signIn();
  state.notify();
  ASSERT_EQ(view.firstScreenKind(), FirstScreen::home);
  bool destroyed = false;
  view.push(std::make_unique<CountingScreen>(&destroyed));
  view.open(Destination::servers);
  EXPECT_EQ(view.pushedCount(), 1u);
  EXPECT_NE(dynamic_cast<ServersScreen*>(&view.topScreen()), nullptr);
  waitFor([&] { return destroyed; }, "the screen it replaced is destroyed");
  view.open(Destination::servers);
  EXPECT_EQ(view.pushedCount(), 1u);
}

TEST_F(VpnAppTest, ThemeModeIsAppliedOnEveryNotification) {
  auto& themes = ui::NeuThemes::install();
  signIn();
  showApp();
  const std::pair<const char*, ui::Brightness> modes[] = {{"dark", ui::Brightness::dark},
                                                          {"light", ui::Brightness::light}};
  for (const auto& [mode, brightness] : modes) {
    prefs->setString("theme", mode);
    state.notify();
    EXPECT_EQ(themes.current().brightness, brightness) << mode;
  }
  // The theme button cycles light → dark.
  click(first<HomeScreen>().header().themeButton());
  waitFor([&] { return themes.current().brightness == ui::Brightness::dark; }, "dark theme");
  EXPECT_EQ(prefs->getString("theme"), "dark");
  EXPECT_EQ(first<HomeScreen>().header().themeButton().icon().name(), "dark_mode");
  prefs->remove("theme");
  state.notify();
}

TEST_F(VpnAppTest, SignInConnectAndSignOutThroughTheWidgets) {
  VpnApp& view = showApp();
  auto& login = first<LoginScreen>();

  click(login.addressToggle());
  ASSERT_NE(login.addressField(), nullptr);
  login.addressField()->setText(service->baseUrl());
  click(*login.loginField().entry());
  type("demo");
  click(*login.passwordField().entry());
  type("demo-password");
  click(login.signInButton());
  waitFor([&] { return view.firstScreenKind() == FirstScreen::home; }, "home screen");
  settleTasks();
  EXPECT_EQ(prefs->getString("api_url"), service->baseUrl());

  auto& home = first<HomeScreen>();
  EXPECT_EQ(home.serverTile().title(), "Нидерланды — Амстердам · VLESS Reality");
  EXPECT_EQ(home.stateText().get_text(), "ОТКЛЮЧЕНО");

  // The engine stays in `connecting` until the test lets it through.
  engine.outcome = {VpnState::connecting, std::nullopt};
  click(home.powerButton());
  waitFor([&] { return state.status.state == VpnState::connecting; }, "connecting");
  test::settle();
  EXPECT_EQ(home.stateText().get_text(), "ПОДКЛЮЧЕНИЕ…");
  EXPECT_TRUE(home.cancelHint().get_visible());
  ASSERT_TRUE(engine.request());
  EXPECT_EQ(engine.request()->exit().id, 101);
  engine.publish(VpnState::connected);
  waitFor([&] { return state.status.state == VpnState::connected; }, "connected");
  EXPECT_EQ(home.stateText().get_text(), "ПОДКЛЮЧЕНО");
  EXPECT_FALSE(home.cancelHint().get_visible());

  click(home.header().logoutButton());
  waitFor([&] { return view.firstScreenKind() == FirstScreen::login; }, "login screen");
  // Signing out of an open tunnel closes it first.
  waitFor([&] { return state.status.state == VpnState::disconnected; }, "disconnected");
  EXPECT_FALSE(state.loggedIn());
  // The login screen may show before the rest of the sign-out has run.
  waitFor([&] { return !prefs->getString("selection"); }, "selection forgotten");
}

}  // namespace
