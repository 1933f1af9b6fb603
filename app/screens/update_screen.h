#pragma once

#include <exception>
#include <optional>
#include <string>

#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "async/scope.h"
#include "async/task.h"
#include "screens/flat_button.h"
#include "screens/screen.h"
#include "screens/title_bar.h"
#include "services/update_service.h"
#include "ui/button.h"
#include "ui/column.h"
#include "ui/label.h"
#include "ui/progress.h"
#include "ui/surface.h"

namespace zolvo {

// The text under the progress bar for a run's progress.
std::string updateProgressText(double progress);

// The text a failed download or installation shows and reports.
std::string updateFailureText(const std::exception& failure);

// The pending update, and the run that downloads and installs it. It is the only screen while
// the update is mandatory, with no way back; otherwise it is pushed above the home screen and
// can skip the version. The downloaded package stays with the screen, so that a failed
// installation is retried without downloading again.
class UpdateScreen final : public Screen {
 public:
  UpdateScreen(AppState& state, Navigator& navigator);

  void update() override;
  bool refusesBack() const override { return _forced(); }

  // The parts, for tests.
  TitleBar& titleBar() { return _titleBar; }
  const Gtk::Label& heading() const { return _heading; }
  const Gtk::Label& explanation() const { return _explanation; }
  const ui::NeuLabel& notesLabel() const { return _notesLabel; }
  const ui::NeuInset& notesBox() const { return _notesBox; }
  const Gtk::Label& notes() const { return _notes; }
  const ui::NeuProgress& progressBar() const { return _progressBar; }
  const Gtk::Label& progressText() const { return _progressText; }
  ui::NeuButton& updateButton() { return _button; }
  Glib::ustring updateButtonText() const { return _buttonText.get_text(); }
  Gtk::Label& errorLabel() { return _error; }
  FlatTextButton& skipButton() { return _skip; }
  FlatTextButton& continueButton() { return _continue; }
  // The package kept for the offer now pending, if any.
  std::optional<std::string> downloadedFile() const;

 private:
  bool _forced() const;
  // The title bar's back arrow (none is shown for a mandatory update).
  void _back();
  void _update();
  void _setProgress(double progress);
  async::Task<void> _run(UpdateInfo info, std::optional<std::string> file);
  async::Task<void> _skipVersion();
  // The package a run downloaded and the offer it was for: a later offer of another version or
  // digest is downloaded anew.
  struct Downloaded {
    std::string version;
    std::string sha256;
    std::string path;
  };

  AppState& _state;
  Navigator& _navigator;
  std::optional<double> _progress;
  std::optional<std::string> _errorText;
  std::optional<Downloaded> _downloaded;

  TitleBar _titleBar;
  ui::ScrollingColumn _body;
  Gtk::Image _logo;
  Gtk::Label _heading;
  Gtk::Label _explanation;
  ui::NeuLabel _notesLabel;
  ui::NeuInset _notesBox;
  Gtk::Label _notes;
  ui::NeuProgress _progressBar;
  Gtk::Label _progressText;
  Gtk::Label _buttonText;
  ui::NeuButton _button;
  Gtk::Label _error;
  FlatTextButton _skip;
  FlatTextButton _continue;
  // Last, so that its work is dropped before the widgets it touches go.
  async::Scope _scope;
};

}  // namespace zolvo
