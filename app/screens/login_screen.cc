#include "screens/login_screen.h"

#include <atkmm/object.h>
#include <glibmm/main.h>

#include "async/spawn.h"
#include "models/display_text.h"
#include "models/text.h"
#include "screens/app_picture.h"
#include "services/app_state.h"
#include "ui/text.h"

namespace zolvo {

namespace {

constexpr int kLogoSize = 96;

// Assistive technologies and tests find a field by its hint.
void nameEntry(ui::NeuField& field, const Glib::ustring& name) {
  field.entry()->get_accessible()->set_name(name);
}

void addClass(Gtk::Widget& widget, const char* name) {
  widget.get_style_context()->add_class(name);
}

}  // namespace

LoginScreen::LoginScreen(AppState& state)
    : _state(state),
      _logoInset({.depth = 4, .padding = ui::Insets::all(10), .circle = true}),
      _logo({.depth = 10, .padding = ui::Insets::all(14), .shape = ui::NeuShape::circle}),
      _title("ZOLVO VPN"),
      _hint("Логин и пароль выдаёт администратор"),
      _login({.hint = "Логин", .icon = "person"}),
      _password({.hint = "Пароль",
                 .password = true,
                 .icon = "lock",
                 .onSubmitted = [this](const Glib::ustring&) { _submit(); }}),
      _urlSlot(Gtk::ORIENTATION_VERTICAL),
      _signInText("ВОЙТИ"),
      _signInSpinner(18, 2),
      _signIn(_signInContent, {},
              {.radius = 28, .padding = ui::Insets::symmetric(24, 18), .accent = true}),
      _addressToggle("Изменить адрес сервера", "muted", {.size = 12, .letterSpacing = 1},
                     [this] { _toggleAddress(); }) {
  pack_start(_body, true, true);
  ui::CentredColumn& column = _body.column();
  column.set_valign(Gtk::ALIGN_CENTER);
  column.set_margin_start(24);
  column.set_margin_end(24);
  column.set_margin_top(32);
  column.set_margin_bottom(32);

  showAppPicture(_logoPicture, kLogoSize);
  _logoInset.pack_start(_logoPicture, true, true);
  _logo.pack_start(_logoInset, true, true);
  _logo.set_halign(Gtk::ALIGN_CENTER);
  column.pack_start(_logo, false, false);

  addClass(_title, "fg");
  ui::setTextStyle(_title, {.size = 24, .weight = 500, .letterSpacing = 4});
  _title.set_margin_top(28);
  column.pack_start(_title, false, false);

  addClass(_hint, "muted");
  _hint.set_margin_top(8);
  _hint.set_line_wrap(true);
  _hint.set_justify(Gtk::JUSTIFY_CENTER);
  column.pack_start(_hint, false, false);

  nameEntry(_login, "Логин");
  _login.set_margin_top(36);
  column.pack_start(_login, false, false);
  nameEntry(_password, "Пароль");
  _password.set_margin_top(16);
  column.pack_start(_password, false, false);
  _urlSlot.set_margin_top(16);
  column.pack_start(_urlSlot, false, false);

  ui::centredText(_error, "accent-text");
  _error.set_margin_top(16);
  column.pack_start(_error, false, false);

  _signInContent.pack_start(_signInText, false, false);
  _signInContent.pack_start(_signInSpinner, false, false);
  _signIn.get_accessible()->set_name("ВОЙТИ");
  _signIn.set_margin_top(24);
  column.pack_start(_signIn, false, false);

  _addressToggle.set_halign(Gtk::ALIGN_CENTER);
  _addressToggle.set_margin_top(12);
  column.pack_start(_addressToggle, false, false);

  show_all_children();
  _urlSlot.hide();
  _firstMap = signal_map().connect(sigc::mem_fun(*this, &LoginScreen::_mapped));
  update();
}

void LoginScreen::_mapped() {
  _firstMap.disconnect();
  // The user types the login first; after the stack has placed the focus as it shows a
  // screen.
  Glib::signal_idle().connect_once(
      sigc::track_obj([this] { _login.entry()->grab_focus(); }, *this));
}

void LoginScreen::update() {
  if (_state.error) _error.set_text(ellipsized(*_state.error, kShownMessageLength));
  _error.set_visible(_state.error.has_value());
  _signInText.set_visible(!_state.loggingIn);
  _signInSpinner.set_visible(_state.loggingIn);
  if (_state.loggingIn) {
    _signIn.setOnPressed({});
  } else {
    _signIn.setOnPressed([this] { _submit(); });
  }
}

ui::NeuField& LoginScreen::_urlField() {
  if (!_url) {
    _url = std::make_unique<ui::NeuField>(
        ui::NeuFieldOptions{.hint = "Адрес сервера", .icon = "link"});
    nameEntry(*_url, "Адрес сервера");
    _url->setText(_state.apiUrl());
    _urlSlot.pack_start(*_url, false, false);
    _url->show();
  }
  return *_url;
}

void LoginScreen::_toggleAddress() {
  _showAddress = !_showAddress;
  if (_showAddress) _urlField();
  _urlSlot.set_visible(_showAddress);
  _addressToggle.setText(_showAddress ? "Скрыть адрес сервера" : "Изменить адрес сервера");
}

void LoginScreen::_submit() {
  // Enter in the password field too: one sign-in at a time.
  if (_state.loggingIn) return;
  std::string address(trimmed(_urlField().text().raw()));
  async::spawn(_state.login(address, _login.text(), _password.text()), "login");
}

}  // namespace zolvo
