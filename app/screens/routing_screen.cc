#include "screens/routing_screen.h"

#include <atkmm/object.h>
#include <gtkmm/textview.h>

#include "async/spawn.h"
#include "async/timeout.h"
#include "models/text.h"
#include "services/app_state.h"
#include "ui/text.h"
#include "ui/toast.h"

namespace zolvo {

namespace {

constexpr RoutingMode kModes[] = {RoutingMode::ruDirect, RoutingMode::all, RoutingMode::list};

Glib::ustring joined(const std::vector<std::string>& lines) {
  Glib::ustring text;
  for (const auto& line : lines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

}  // namespace

std::vector<std::string> routingLines(const Glib::ustring& text) {
  std::vector<std::string> lines;
  std::string all = text;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line = trimmed(std::string_view(all).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

RoutingScreen::Area::Area(const char* heading, const char* hint)
    : box(Gtk::ORIENTATION_VERTICAL),
      title(heading, 12),
      field({.hint = hint, .minLines = 3, .maxLines = 8, .monospace = true}) {
  title.set_xalign(0);
  title.set_margin_start(8);
  title.set_margin_bottom(10);
  box.pack_start(title, false, false);
  box.pack_start(field, false, false);
  box.set_margin_top(24);
}

RoutingScreen::RoutingScreen(AppState& state, Navigator& navigator)
    : _state(state),
      _navigator(navigator),
      _titleBar("МАРШРУТИЗАЦИЯ", [this] { _navigator.pop(); }),
      _notice({.radius = 16, .depth = 3, .padding = ui::Insets::all(16)}),
      _noticeText(
          "Ваш тариф не позволяет менять маршрутизацию — используются настройки "
          "администратора."),
      _modeBox({.radius = 20, .depth = 6, .padding = ui::Insets::all(8)}),
      _adsBox({.radius = 20, .depth = 6, .padding = {18, 12, 18, 12}}),
      _adsText("Блокировать рекламу"),
      _killSwitchBox({.radius = 20, .depth = 6, .padding = {18, 12, 18, 12}}),
      _block("Блокировать интернет без VPN"),
      _lan("Разрешить локальную сеть"),
      _proxy("Всегда через VPN", "domain:youtube.com\ngeosite:google"),
      _directD("Напрямую — домены", "geosite:category-ru\ndomain:example.ru"),
      _directIp("Напрямую — IP и подсети", "geoip:ru\n203.0.113.0/24"),
      _buttons(Gtk::ORIENTATION_HORIZONTAL),
      _resetText("СБРОСИТЬ"),
      _reset(_resetText, {}, {.radius = 28, .padding = ui::Insets::symmetric(16, 18)}),
      _saveText("СОХРАНИТЬ"),
      _save(_saveText, {},
            {.radius = 28, .padding = ui::Insets::symmetric(16, 18), .accent = true}) {
  pack_start(_titleBar, false, false);
  pack_start(_body, true, true);
  ui::CentredColumn& column = _body.column();
  column.set_margin_start(24);
  column.set_margin_end(24);
  column.set_margin_top(16);
  column.set_margin_bottom(32);

  _noticeText.get_style_context()->add_class("muted");
  _noticeText.set_xalign(0);
  _noticeText.set_line_wrap(true);
  _noticeText.set_max_width_chars(1);
  _notice.pack_start(_noticeText, true, true);
  _notice.set_margin_bottom(24);
  column.pack_start(_notice, false, false);

  _modeBox.set_orientation(Gtk::ORIENTATION_VERTICAL);
  for (RoutingMode mode : kModes) {
    auto& row = _modes[static_cast<std::size_t>(mode)];
    row = std::make_unique<OptionRow>(Glib::ustring(std::string(label(mode))), "");
    _modeBox.pack_start(*row, false, false);
  }
  column.pack_start(_modeBox, false, false);

  _adsText.get_style_context()->add_class("fg");
  ui::setTextStyle(_adsText, {.weight = 500});
  _adsText.set_xalign(0);
  _adsBox.pack_start(_adsText, true, true);
  _ads.set_valign(Gtk::ALIGN_CENTER);
  _ads.set_focus_on_click(false);
  _ads.property_has_focus().signal_changed().connect([this] {
    if (_ads.has_focus()) {
      _ads.get_style_context()->add_class("focused");
    } else {
      _ads.get_style_context()->remove_class("focused");
    }
  });
  _ads.get_accessible()->set_name("Блокировать рекламу");
  _ads.property_active().signal_changed().connect(
      sigc::mem_fun(*this, &RoutingScreen::_adsToggled));
  _adsBox.pack_end(_ads, false, false);
  _adsBox.set_margin_top(20);
  column.pack_start(_adsBox, false, false);

  // Not part of the routing settings: the plan does not decide them, and they apply at once.
  _killSwitchBox.set_orientation(Gtk::ORIENTATION_VERTICAL);
  _killSwitchBox.set_spacing(12);
  for (SwitchRow* row : {&_block, &_lan}) {
    row->toggle.property_active().signal_changed().connect(
        sigc::mem_fun(*this, &RoutingScreen::_killSwitchToggled));
    _killSwitchBox.pack_start(row->box, false, false);
  }
  _killSwitchBox.set_margin_top(20);
  column.pack_start(_killSwitchBox, false, false);

  for (Area* area : {&_proxy, &_directD, &_directIp}) column.pack_start(area->box, false, false);

  _reset.get_accessible()->set_name("СБРОСИТЬ");
  _reset.setOnPressed([this] { _scope.spawn(_resetSettings(), "routing reset"); });
  _save.get_accessible()->set_name("СОХРАНИТЬ");
  _save.setOnPressed([this] { _scope.spawn(_saveSettings(), "routing save"); });
  _buttons.set_homogeneous(true);
  _buttons.set_spacing(16);
  _buttons.pack_start(_reset, true, true);
  _buttons.pack_start(_save, true, true);
  _buttons.set_margin_top(32);
  column.pack_start(_buttons, false, false);

  show_all_children();
  _load(_state.routing());
}

RoutingScreen::SwitchRow::SwitchRow(const char* label)
    : box(Gtk::ORIENTATION_HORIZONTAL), text(label) {
  text.get_style_context()->add_class("fg");
  ui::setTextStyle(text, {.weight = 500});
  text.set_xalign(0);
  text.set_line_wrap(true);
  box.pack_start(text, true, true);
  toggle.set_valign(Gtk::ALIGN_CENTER);
  toggle.get_accessible()->set_name(label);
  box.pack_end(toggle, false, false);
}

bool RoutingScreen::_editable() const {
  return !_state.profile || _state.profile->allowCustomRouting;
}

void RoutingScreen::_load(RoutingSettings settings) {
  _r = std::move(settings);
  _proxy.field.setText(joined(_r.proxyDomains));
  _directD.field.setText(joined(_r.directDomains));
  _directIp.field.setText(joined(_r.directIps));
  _apps = joined(_r.bypassApps);
  update();
}

void RoutingScreen::update() {
  // The working copy stays as loaded: a notification does not overwrite the user's edits.
  const bool editable = _editable();
  _notice.set_visible(!editable);
  for (RoutingMode mode : kModes) {
    OptionRow& row = modeRow(mode);
    row.setSelected(_r.mode == mode);
    if (editable) {
      row.setOnTap([this, mode] { _setMode(mode); });
    } else {
      row.setOnTap({});
    }
  }
  if (_ads.get_active() != _r.blockAds) _ads.set_active(_r.blockAds);
  _ads.set_sensitive(editable);
  const KillSwitchSettings blocking = _state.killSwitch();
  if (_block.toggle.get_active() != blocking.on) _block.toggle.set_active(blocking.on);
  if (_lan.toggle.get_active() != blocking.allowLan) _lan.toggle.set_active(blocking.allowLan);
  _lan.toggle.set_sensitive(blocking.on);

  _proxy.title.setText(_r.mode == RoutingMode::list ? "Через VPN (только эти)"
                                                    : "Всегда через VPN");
  _directD.box.set_visible(_r.mode == RoutingMode::ruDirect);
  _directIp.box.set_visible(_r.mode == RoutingMode::ruDirect);
  for (Area* area : {&_proxy, &_directD, &_directIp}) {
    area->field.setEnabled(editable);
    area->field.textView()->get_accessible()->set_name(area->title.get_text());
  }
  _buttons.set_visible(editable);
}

void RoutingScreen::_setMode(RoutingMode mode) {
  _r.mode = mode;
  update();
}

void RoutingScreen::_adsToggled() {
  if (_ads.get_active() == _r.blockAds) return;
  if (!_editable()) {
    _ads.set_active(_r.blockAds);
    return;
  }
  _r.blockAds = _ads.get_active();
  update();
}

void RoutingScreen::_killSwitchToggled() {
  const KillSwitchSettings blocking = _state.killSwitch();
  if (_block.toggle.get_active() != blocking.on) {
    async::spawn(_state.setKillSwitch(_block.toggle.get_active()), "kill switch");
  } else if (_lan.toggle.get_active() != blocking.allowLan) {
    async::spawn(_state.setAllowLan(_lan.toggle.get_active()), "kill switch: local network");
  }
}

async::Task<void> RoutingScreen::_saveSettings() {
  // Every list, whatever the mode: those of hidden areas are stored as they were loaded.
  _r.proxyDomains = routingLines(_proxy.field.text());
  _r.directDomains = routingLines(_directD.field.text());
  _r.directIps = routingLines(_directIp.field.text());
  _r.bypassApps = routingLines(_apps);
  // Stored even when the screen goes meanwhile.
  co_await async::keepRunning(_state.saveRouting(_r.copy()), "saving the routing settings");
  if (!_navigator.showing(*this)) co_return;
  const bool connected = _state.status.state == VpnState::connected;
  ui::showNeuToast(*this, connected ? "Сохранено, переподключаюсь…" : "Сохранено");
  if (connected) co_await async::keepRunning(_state.reconnect(), "reconnecting with new routing");
}

async::Task<void> RoutingScreen::_resetSettings() {
  co_await async::keepRunning(_state.resetRouting(), "resetting the routing settings");
  if (!_navigator.showing(*this)) co_return;
  _load(_state.routing());
  ui::showNeuToast(*this, "Возвращены настройки по умолчанию");
}

}  // namespace zolvo
