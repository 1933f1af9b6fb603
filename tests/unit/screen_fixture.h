#pragma once

// The application state behind a UI test: a fresh preference store, the engine double, and the
// stand-in service shared by the suite; the root view in a window on the test display.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <X11/keysym.h>
#include <atk/atk.h>
#include <atkmm/object.h>
#include <gtkmm/button.h>
#include <gtkmm/switch.h>

#include "main/vpn_app.h"
#include "services/app_state.h"
#include "support/dev_service.h"
#include "support/fake_engine.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/ui_session.h"

namespace zolvo::test {

class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new DevService(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  ScreenTest()
      : prefs(runTask(PreferenceStore::open(dir.path(), PreferenceStore::Secrets::fileOnly))),
        state(*prefs, engine) {
    service->reset();
    using namespace std::chrono_literals;
    state.apiLimits = ApiLimits{3s, 3s, 3s, 3s, 3s};
  }
  ~ScreenTest() override {
    window.reset();
    app.reset();
    settleTasks();
  }

  // Lets every operation started without waiting end.
  void settleTasks() {
    EXPECT_TRUE(runLoopUntil([&] { return state.backgroundTasks() == 0 && !state.loggingIn; }));
    settle();
  }

  // Signs in with the demo account without the login screen.
  void signIn() {
    runTask(state.login(service->baseUrl(), "demo", "demo-password"));
    settleTasks();
    ASSERT_TRUE(state.loggedIn()) << state.error.value_or("");
  }

  // The demo account's profile, to change and serve with serveProfile.
  static DevService::Json demoProfile() {
    std::ifstream file(DevService::demoDataPath());
    return DevService::Json::parse(file)["accounts"][0]["profile"];
  }
  // The demo account with `profile`; the next sign-in or refresh fetches it.
  static void serveProfile(const DevService::Json& profile) {
    DevService::Json account = {
        {"login", "demo"}, {"password", "demo-password"}, {"profile", profile}};
    service->setData({{"accounts", DevService::Json::array({account})}});
  }

  // Waits until the stack's slide has ended: a widget that slides is not where it will be.
  void waitForSlide() {
    waitFor([&] { return !app->stack().get_transition_running(); }, "the slide ends");
    settle();
  }

  // The message of the toast on view, or empty.
  std::string toastText() const {
    const auto* toast = app->toasts().toast();
    return toast ? std::string(toast->message()) : std::string();
  }

  // The root view in a window of the given size, as the launcher would show it.
  VpnApp& showApp(int width = 480, int height = 900) {
    app = std::make_unique<VpnApp>(state);
    window = std::make_unique<KitWindow>(*app, width, height);
    return *app;
  }

  template <class S>
  S& first() {
    auto* screen = dynamic_cast<S*>(&app->firstScreen());
    if (screen == nullptr) throw std::logic_error("another first screen is shown");
    return *screen;
  }

  // Runs the loop until `done` holds; fails the test when it never does.
  static void waitFor(const std::function<bool()>& done, const char* what) {
    EXPECT_TRUE(runLoopUntil(done)) << "never happened: " << what;
  }

  // Types `text` (letters, digits, '-', '.') with real key presses into the focused widget.
  static void type(const std::string& text) {
    for (char c : text) {
      if (c == '-') {
        key(XK_minus);
      } else if (c == '.') {
        key(XK_period);
      } else {
        key(static_cast<unsigned char>(c));
      }
    }
  }

  // The accessible names of the controls on view under `root` (buttons, switches, entries), in
  // the order of the widget tree.
  static std::vector<std::string> controlNames(Gtk::Widget& root) {
    std::vector<std::string> names;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
      if (!widget.get_mapped()) return;
      if (dynamic_cast<Gtk::Button*>(&widget) || dynamic_cast<Gtk::Switch*>(&widget)) {
        names.push_back(widget.get_accessible()->get_name());
      }
      if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
        container->forall([&](Gtk::Widget& child) { walk(child); });
      }
    };
    walk(root);
    return names;
  }

  // A screen reader tells the controls on view apart by their names: none is empty, none shared.
  static void expectDistinctNames(Gtk::Widget& root) {
    std::map<std::string, int> seen;
    for (const auto& name : controlNames(root)) {
      EXPECT_FALSE(name.empty()) << "a control without a name";
      EXPECT_EQ(++seen[name], 1) << "two controls are called " << name;
    }
  }

  // An option row for a screen reader: a radio button, checked or not.
  static void expectRadio(Gtk::Widget& row, bool checked) {
    AtkObject* accessible = row.get_accessible()->gobj();
    EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_RADIO_BUTTON) << row.get_name();
    AtkStateSet* states = atk_object_ref_state_set(accessible);
    EXPECT_EQ(atk_state_set_contains_state(states, ATK_STATE_CHECKED), checked)
        << atk_object_get_name(accessible);
    g_object_unref(states);
  }

  // Saves the window as an artifact; returns what was saved.
  Cairo::RefPtr<Cairo::ImageSurface> saveScreenshot(const std::string& name) {
    settle();
    // Past the theme's and the surfaces' transitions.
    runLoopFor(std::chrono::milliseconds(400));
    settle();
    auto image = render(*window);
    std::string path = saveArtifact(image, name);
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    return image;
  }

  // Saves a screenshot of the screen on view in the light and in the dark theme, and checks
  // that each theme paints the window's background.
  void saveThemedScreenshots(const std::string& name) {
    for (const char* mode : {"light", "dark"}) {
      prefs->setString("theme", mode);
      state.notify();
      auto image = saveScreenshot(name + "-" + mode);
      unsigned corner = pixel(image, image->get_width() - 2, image->get_height() - 2);
      int brightness = ((corner >> 16) & 0xFF) + ((corner >> 8) & 0xFF) + (corner & 0xFF);
      if (std::string(mode) == "light") {
        EXPECT_GT(brightness, 3 * 200) << name << " " << std::hex << corner;
      } else {
        EXPECT_LT(brightness, 3 * 80) << name << " " << std::hex << corner;
      }
    }
    prefs->remove("theme");
    state.notify();
  }

  static DevService* service;
  TempDir dir;
  std::unique_ptr<PreferenceStore> prefs;
  FakeEngine engine;
  AppState state;
  std::unique_ptr<VpnApp> app;
  std::unique_ptr<KitWindow> window;
};

inline DevService* ScreenTest::service = nullptr;

}  // namespace zolvo::test
