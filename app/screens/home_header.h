#pragma once

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "platform/tray_ready.h"
#include "ui/button.h"

namespace zolvo {

class AppState;

namespace home {

// The home screen's top row: the product's picture, name and version, and the window actions
// (to the tray while a tray is up, refresh, theme, log out).
class Header final : public Gtk::Box {
 public:
  explicit Header(AppState& state);
  ~Header() override;

  void update();

  const Gtk::Label& version() const { return _versionLabel; }
  ui::NeuIconButton& trayButton() { return _toTray; }
  ui::NeuIconButton& refreshButton() { return _refresh; }
  ui::NeuIconButton& themeButton() { return _theme; }
  ui::NeuIconButton& logoutButton() { return _logout; }

 private:
  void _showVersion();
  void _showTray();

  AppState& _state;
  Gtk::Image _picture;
  Gtk::Label _name;
  Gtk::Label _versionLabel;
  ui::NeuIconButton _toTray;
  ui::NeuIconButton _refresh;
  ui::NeuIconButton _theme;
  ui::NeuIconButton _logout;
  ObservableValue<DesktopTray*>::ListenerId _trayListener;
};

}  // namespace home

}  // namespace zolvo
