#include "screens/home_header.h"

#include <optional>

#include "async/spawn.h"
#include "screens/app_picture.h"
#include "services/app_state.h"
#include "services/update_service.h"

namespace zolvo::home {

namespace {

constexpr int kPictureSize = 34;

// The program's version, asked for once per process at its first use.
struct Version {
  std::optional<std::string> text;
  bool asked = false;
  sigc::signal<void()> known;
};

Version& _version() {
  static auto* version = new Version();
  return *version;
}

async::Task<void> readVersion() {
  std::string text = co_await UpdateService::currentVersion();
  _version().text = std::move(text);
  _version().known.emit();
}

const char* themeIcon(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "light_mode";
    case ThemeMode::dark:
      return "dark_mode";
    case ThemeMode::system:
      break;
  }
  return "brightness_auto";
}

}  // namespace

Header::Header(AppState& state)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      _state(state),
      _name("ZOLVO VPN"),
      _toTray(
          "south_east",
          [] {
            if (DesktopTray* tray = DesktopTray::ready().value()) tray->hideToTray();
          },
          "Свернуть в трей"),
      _refresh(
          "refresh", [this] { async::spawn(_state.refresh(), "refresh"); }, "Обновить"),
      _theme(
          "brightness_auto", [this] { async::spawn(_state.cycleTheme(), "theme change"); }, "Тема"),
      _logout(
          "logout", [this] { async::spawn(_state.logout(), "logout"); }, "Выйти") {
  showAppPicture(_picture, kPictureSize);
  pack_start(_picture, false, false);
  _name.get_style_context()->add_class("fg");
  ui::setTextStyle(_name, {.weight = 600, .letterSpacing = 3});
  _name.set_margin_start(10);
  pack_start(_name, false, false);
  _versionLabel.get_style_context()->add_class("muted");
  ui::setTextStyle(_versionLabel, {.size = 12});
  _versionLabel.set_margin_start(8);
  pack_start(_versionLabel, false, false);

  // Packed from the right end.
  _logout.set_margin_start(12);
  pack_end(_logout, false, false);
  _theme.set_margin_start(12);
  pack_end(_theme, false, false);
  pack_end(_refresh, false, false);
  _toTray.set_margin_end(12);
  pack_end(_toTray, false, false);
  show_all_children();
  // Shown only while a tray is up; its arrow is shown now, as a show_all() from above would
  // not reach inside it.
  _toTray.set_no_show_all(true);

  Version& version = _version();
  version.known.connect(sigc::mem_fun(*this, &Header::_showVersion));
  if (!version.asked) {
    version.asked = true;
    async::spawn(readVersion(), "version");
  }
  _showVersion();
  _trayListener = DesktopTray::ready().addListener([this] { _showTray(); });
  _showTray();
  update();
}

Header::~Header() {
  DesktopTray::ready().removeListener(_trayListener);
}

void Header::update() {
  _theme.setIcon(themeIcon(_state.themeMode()));
}

void Header::_showVersion() {
  const auto& text = _version().text;
  _versionLabel.set_text(text ? "v" + *text : "");
}

void Header::_showTray() {
  _toTray.set_visible(DesktopTray::ready().value() != nullptr);
}

}  // namespace zolvo::home
