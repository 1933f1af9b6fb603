#include "screens/update_screen.h"

#include <cmath>
#include <string_view>

#include <atkmm/object.h>

#include "async/gio.h"
#include "async/timeout.h"
#include "models/display_text.h"
#include "screens/app_picture.h"
#include "services/app_state.h"
#include "ui/text.h"

namespace zolvo {

namespace {

constexpr int kLogoSize = 96;

void setLineHeight(Gtk::Label& label, double factor) {
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_line_height_new(factor));
  gtk_label_set_attributes(label.gobj(), attributes);
  pango_attr_list_unref(attributes);
}

}  // namespace

std::string updateProgressText(double progress) {
  if (progress >= 1) return "Запуск установки…";
  return "Загрузка… " + std::to_string(std::lround(progress * 100)) + "%";
}

std::string updateFailureText(const std::exception& failure) {
  if (const auto* platform = dynamic_cast<const async::GioError*>(&failure)) {
    std::string message = platform->what();
    return message.empty() ? std::to_string(platform->code()) : message;
  }
  return shownFailure(failure.what());
}

UpdateScreen::UpdateScreen(AppState& state, Navigator& navigator)
    : _state(state),
      _navigator(navigator),
      _titleBar("ОБНОВЛЕНИЕ", [this] { _back(); }),
      _notesLabel("Что нового", 12),
      _notesBox({.radius = 18, .depth = 4, .padding = {18, 16, 18, 16}}),
      _button(_buttonText, [this] { _update(); },
              {.radius = 28, .padding = ui::Insets::symmetric(24, 18), .accent = true}),
      _skip("Пропустить эту версию", "muted", {},
            [this] { _scope.spawn(_skipVersion(), "skip update"); }),
      _continue("Продолжить с текущей версией", "muted", {},
                [this] { _state.continueWithCurrentVersion(); }) {
  pack_start(_titleBar, false, false);
  pack_start(_body, true, true);
  ui::CentredColumn& column = _body.column();
  column.set_margin_start(24);
  column.set_margin_end(24);
  column.set_margin_top(32);
  column.set_margin_bottom(32);

  showAppPicture(_logo, kLogoSize);
  _logo.set_halign(Gtk::ALIGN_CENTER);
  column.pack_start(_logo, false, false);

  ui::centredText(_heading, "fg");
  ui::setTextStyle(_heading, {.size = 22, .weight = 600});
  _heading.set_margin_top(24);
  column.pack_start(_heading, false, false);
  ui::centredText(_explanation, "muted");
  ui::setTextStyle(_explanation, {.size = 15});
  _explanation.set_margin_top(12);
  column.pack_start(_explanation, false, false);

  _notesLabel.set_xalign(0);
  _notesLabel.set_margin_top(32);
  column.pack_start(_notesLabel, false, false);
  _notes.get_style_context()->add_class("fg");
  _notes.set_xalign(0);
  _notes.set_line_wrap(true);
  _notes.set_max_width_chars(1);
  setLineHeight(_notes, 1.4);
  _notesBox.pack_start(_notes, true, true);
  _notesBox.set_margin_top(12);
  column.pack_start(_notesBox, false, false);

  _progressBar.set_margin_top(32);
  column.pack_start(_progressBar, false, false);
  ui::centredText(_progressText, "muted");
  _progressText.set_margin_top(12);
  column.pack_start(_progressText, false, false);
  _button.set_margin_top(32);
  column.pack_start(_button, false, false);

  // The installation's messages carry a command for a terminal: the user copies it from here.
  ui::centredText(_error, "accent-text");
  _error.set_selectable(true);
  _error.set_margin_top(16);
  column.pack_start(_error, false, false);
  _skip.set_halign(Gtk::ALIGN_CENTER);
  _skip.set_margin_top(12);
  column.pack_start(_skip, false, false);
  _continue.set_halign(Gtk::ALIGN_CENTER);
  _continue.set_margin_top(12);
  column.pack_start(_continue, false, false);

  show_all_children();
  update();
}

bool UpdateScreen::_forced() const {
  return _state.updateRequired();
}

std::optional<std::string> UpdateScreen::downloadedFile() const {
  const auto& info = _state.availableUpdate;
  if (!_downloaded || !info || info->version != _downloaded->version ||
      info->sha256 != _downloaded->sha256) {
    return std::nullopt;
  }
  return _downloaded->path;
}

void UpdateScreen::update() {
  const auto& info = _state.availableUpdate;
  const bool forced = _forced();
  const bool busy = _progress.has_value();
  const std::string version = info ? ellipsized(info->version) : std::string();

  _titleBar.set_visible(!forced);
  if (forced) {
    _heading.set_text("Необходимо обновление");
    _explanation.set_text("Для продолжения работы установите версию " + version +
                          ". Текущая версия больше не поддерживается.");
  } else {
    _heading.set_text("Доступна новая версия");
    _explanation.set_text("Версия " + version + " готова к установке.");
  }

  const bool hasNotes = info && !info->notes.empty();
  if (hasNotes) _notes.set_text(ellipsized(info->notes, kShownNotesLength));
  _notesLabel.set_visible(hasNotes);
  _notesBox.set_visible(hasNotes);

  if (busy) {
    _progressBar.setValue(*_progress);
    _progressText.set_text(updateProgressText(*_progress));
  }
  _progressBar.set_visible(busy);
  _progressText.set_visible(busy);
  // An offer this client does not install: no button for it, the reason instead, and for a
  // forced one a way to go on with this version.
  const std::optional<std::string> refusal =
      info ? UpdateService::refusal(*info, _state.apiUrl()) : std::nullopt;
  if (refusal) _state.reportRefusedUpdate(*refusal);
  const char* action = downloadedFile() ? "УСТАНОВИТЬ" : "ОБНОВИТЬ";
  _buttonText.set_text(action);
  _button.get_accessible()->set_name(action);
  _button.set_visible(!busy && !refusal);

  const std::optional<std::string>& error = refusal ? refusal : _errorText;
  if (error) _error.set_text(ellipsized(*error, kShownMessageLength));
  _error.set_visible(error.has_value());
  _skip.set_visible(!forced && !busy);
  _continue.set_visible(forced && refusal.has_value());
}

void UpdateScreen::_back() {
  if (!_forced()) _navigator.pop();
}

void UpdateScreen::_update() {
  if (!_state.availableUpdate) return;
  _errorText.reset();
  _setProgress(0);
  _scope.spawn(_run(*_state.availableUpdate, downloadedFile()), "update");
}

void UpdateScreen::_setProgress(double progress) {
  _progress = progress;
  update();
}

namespace {

struct RunOutcome {
  std::optional<std::string> file;
  std::optional<std::string> failure;
};

// Downloads unless `file` is given, and installs; a failure is reported to the service. It runs
// to its end even when the screen goes first.
async::Task<RunOutcome> downloadAndInstall(AppState* state, UpdateInfo info,
                                           std::optional<std::string> file, std::string serviceUrl,
                                           std::function<void(double)> onProgress) {
  RunOutcome outcome{.file = std::move(file)};
  try {
    if (!outcome.file) {
      outcome.file = co_await UpdateService::download(std::move(info), std::move(onProgress),
                                                      std::move(serviceUrl));
    }
    co_await UpdateService::install(*outcome.file, &state->engine);
  } catch (const std::exception& error) {
    outcome.failure = updateFailureText(error);
  }
  if (outcome.failure) state->startUpdateErrorReport(*outcome.failure);
  co_return outcome;
}

}  // namespace

async::Task<void> UpdateScreen::_run(UpdateInfo info, std::optional<std::string> file) {
  Downloaded kept{info.version, info.sha256, {}};
  auto onProgress = _scope.guarded([this](double progress) { _setProgress(progress); });
  RunOutcome outcome = co_await async::keepRunning(
      downloadAndInstall(&_state, std::move(info), std::move(file), _state.apiUrl(), onProgress),
      "update");
  if (outcome.file) {
    kept.path = std::move(*outcome.file);
    _downloaded = std::move(kept);
  }
  if (outcome.failure) _errorText = std::move(outcome.failure);
  _progress.reset();
  update();
}

async::Task<void> UpdateScreen::_skipVersion() {
  co_await async::keepRunning(_state.dismissUpdate(), "skip update");
  _navigator.pop();
}

}  // namespace zolvo
