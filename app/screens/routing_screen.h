#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include "async/scope.h"
#include "async/task.h"
#include "models/profile.h"
#include "screens/option_row.h"
#include "screens/screen.h"
#include "screens/title_bar.h"
#include "ui/button.h"
#include "ui/column.h"
#include "ui/field.h"
#include "ui/label.h"
#include "ui/surface.h"

namespace zolvo {

// The entries of a list as typed: one per line, without the white space around them, empty
// lines dropped; order and duplicates kept.
std::vector<std::string> routingLines(const Glib::ustring& text);

// The split-tunnelling settings, edited on a working copy that is loaded once and reaches the
// application only through saving. Read-only, with the administrator's settings, when the plan
// does not allow custom routing.
class RoutingScreen final : public Screen {
 public:
  RoutingScreen(AppState& state, Navigator& navigator);

  void update() override;

  // The parts, for tests.
  TitleBar& titleBar() { return _titleBar; }
  const ui::NeuInset& notice() const { return _notice; }
  OptionRow& modeRow(RoutingMode mode) { return *_modes[static_cast<std::size_t>(mode)]; }
  Gtk::Switch& adsSwitch() { return _ads; }
  Gtk::Switch& killSwitch() { return _block.toggle; }
  Gtk::Switch& lanSwitch() { return _lan.toggle; }
  ui::NeuField& proxyField() { return _proxy.field; }
  ui::NeuField& directDomainsField() { return _directD.field; }
  ui::NeuField& directIpsField() { return _directIp.field; }
  const ui::NeuLabel& proxyTitle() const { return _proxy.title; }
  const Gtk::Box& proxyArea() const { return _proxy.box; }
  const Gtk::Box& directDomainsArea() const { return _directD.box; }
  const Gtk::Box& directIpsArea() const { return _directIp.box; }
  const Gtk::Box& buttons() const { return _buttons; }
  ui::NeuButton& resetButton() { return _reset; }
  ui::NeuButton& saveButton() { return _save; }
  const RoutingSettings& workingCopy() const { return _r; }

 private:
  // A setting of the kill switch: its text and its switch, applied as soon as it is toggled.
  struct SwitchRow {
    explicit SwitchRow(const char* text);
    Gtk::Box box;
    Gtk::Label text;
    Gtk::Switch toggle;
  };

  // A titled text area for one list.
  struct Area {
    Area(const char* heading, const char* hint);
    Gtk::Box box;
    ui::NeuLabel title;
    ui::NeuField field;
  };

  bool _editable() const;
  void _load(RoutingSettings settings);
  void _setMode(RoutingMode mode);
  void _adsToggled();
  void _killSwitchToggled();
  async::Task<void> _saveSettings();
  async::Task<void> _resetSettings();

  AppState& _state;
  Navigator& _navigator;
  RoutingSettings _r;
  // The bypass-applications list has no field: carried through as loaded.
  Glib::ustring _apps;

  TitleBar _titleBar;
  ui::ScrollingColumn _body;
  ui::NeuInset _notice;
  Gtk::Label _noticeText;
  ui::NeuBox _modeBox;
  std::array<std::unique_ptr<OptionRow>, 3> _modes;
  ui::NeuBox _adsBox;
  Gtk::Label _adsText;
  Gtk::Switch _ads;
  ui::NeuBox _killSwitchBox;
  SwitchRow _block;
  SwitchRow _lan;
  Area _proxy;
  Area _directD;
  Area _directIp;
  Gtk::Box _buttons;
  Gtk::Label _resetText;
  ui::NeuButton _reset;
  Gtk::Label _saveText;
  ui::NeuButton _save;
  // Last, so that its work is dropped before the widgets it touches go.
  async::Scope _scope;
};

}  // namespace zolvo
