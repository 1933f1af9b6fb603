#include "screens/password_screen.h"

#include <atkmm/object.h>

#include "async/timeout.h"
#include "services/api_client.h"
#include "services/app_state.h"
#include "ui/text.h"
#include "ui/toast.h"

namespace zolvo {

namespace {

std::size_t utf16Length(const Glib::ustring& text) {
  std::size_t units = 0;
  for (gunichar c : text) units += c > 0xFFFF ? 2 : 1;
  return units;
}

// Assistive technologies and tests find a field by its hint.
void nameEntry(ui::NeuField& field, const Glib::ustring& name) {
  field.entry()->get_accessible()->set_name(name);
}

}  // namespace

std::optional<std::string> passwordChangeProblem(const Glib::ustring& current,
                                                 const Glib::ustring& next,
                                                 const Glib::ustring& repeat) {
  if (current.empty()) return "Введите текущий пароль";
  if (utf16Length(next) < 6) return "Новый пароль должен быть не короче 6 символов";
  // Byte for byte: ustring's comparison collates, which takes full-width letters for plain ones.
  if (next.raw() != repeat.raw()) return "Новые пароли не совпадают";
  return std::nullopt;
}

PasswordScreen::PasswordScreen(AppState& state, Navigator& navigator)
    : _state(state),
      _navigator(navigator),
      _titleBar("СМЕНА ПАРОЛЯ", [this] { _navigator.pop(); }),
      _current({.hint = "Текущий пароль", .password = true, .icon = "lock"}),
      _new({.hint = "Новый пароль", .password = true, .icon = "key"}),
      _repeat({.hint = "Новый пароль ещё раз",
               .password = true,
               .icon = "key",
               .onSubmitted =
                   [this](const Glib::ustring&) {
                     if (!_busy) _submit();
                   }}),
      _saveText("СОХРАНИТЬ"),
      _saveSpinner(20, 2),
      _save(_saveContent, {},
            {.radius = 28, .padding = ui::Insets::symmetric(24, 18), .accent = true}),
      _note("После смены пароля на остальных устройствах потребуется войти заново.") {
  pack_start(_titleBar, false, false);
  pack_start(_body, true, true);
  ui::CentredColumn& column = _body.column();
  column.set_margin_start(24);
  column.set_margin_end(24);
  column.set_margin_top(24);
  column.set_margin_bottom(32);

  nameEntry(_current, "Текущий пароль");
  column.pack_start(_current, false, false);
  nameEntry(_new, "Новый пароль");
  _new.set_margin_top(16);
  column.pack_start(_new, false, false);
  nameEntry(_repeat, "Новый пароль ещё раз");
  _repeat.set_margin_top(16);
  column.pack_start(_repeat, false, false);

  ui::centredText(_error, "accent-text");
  _error.set_margin_top(16);
  column.pack_start(_error, false, false);

  _saveContent.pack_start(_saveText, false, false);
  _saveContent.pack_start(_saveSpinner, false, false);
  _save.get_accessible()->set_name("СОХРАНИТЬ");
  _save.set_margin_top(24);
  column.pack_start(_save, false, false);

  ui::centredText(_note, "muted");
  ui::setTextStyle(_note, {.size = 13});
  _note.set_margin_top(20);
  column.pack_start(_note, false, false);

  show_all_children();
  update();
}

void PasswordScreen::update() {
  if (_errorText) _error.set_text(*_errorText);
  _error.set_visible(_errorText.has_value());
  _saveText.set_visible(!_busy);
  _saveSpinner.set_visible(_busy);
  if (_busy) {
    _save.setOnPressed({});
  } else {
    _save.setOnPressed([this] { _submit(); });
  }
}

void PasswordScreen::_submit() {
  Glib::ustring current = _current.text();
  Glib::ustring next = _new.text();
  _errorText = passwordChangeProblem(current, next, _repeat.text());
  if (_errorText) {
    update();
    return;
  }
  _busy = true;
  update();
  _scope.spawn(_change(current, next), "password change");
}

async::Task<void> PasswordScreen::_change(std::string current, std::string next) {
  std::optional<std::string> failure;
  try {
    // The new token is stored even when the screen goes meanwhile.
    co_await async::keepRunning(_state.changePassword(std::move(current), std::move(next)),
                                "password change");
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = std::string("Нет связи с сервером: ") + e.what();
  }
  if (!_navigator.showing(*this)) co_return;
  _busy = false;
  if (!failure) {
    ui::showNeuToast(*this, "Пароль изменён. На других устройствах нужно войти заново.");
    update();
    _navigator.pop();
    co_return;
  }
  _errorText = std::move(failure);
  update();
}

}  // namespace zolvo
