#pragma once

#include <optional>
#include <string>

#include <gtkmm/label.h>

#include "async/scope.h"
#include "async/task.h"
#include "screens/screen.h"
#include "screens/title_bar.h"
#include "ui/button.h"
#include "ui/column.h"
#include "ui/field.h"
#include "ui/spinner.h"

namespace zolvo {

// The message of the first rule the input breaks, or none: a current password is given, the
// new one has at least 6 characters (UTF-16 code units), and its repetition is the same bytes.
// Nothing is trimmed.
std::optional<std::string> passwordChangeProblem(const Glib::ustring& current,
                                                 const Glib::ustring& next,
                                                 const Glib::ustring& repeat);

// The change of the account's password. The new token that the service returns keeps this
// device signed in; the screen closes after a successful change.
class PasswordScreen final : public Screen {
 public:
  PasswordScreen(AppState& state, Navigator& navigator);

  void update() override;

  // The parts, for tests.
  TitleBar& titleBar() { return _titleBar; }
  ui::NeuField& currentField() { return _current; }
  ui::NeuField& newField() { return _new; }
  ui::NeuField& repeatField() { return _repeat; }
  const Gtk::Label& errorLabel() const { return _error; }
  ui::NeuButton& saveButton() { return _save; }
  bool busy() const { return _busy; }

 private:
  void _submit();
  async::Task<void> _change(std::string current, std::string next);

  AppState& _state;
  Navigator& _navigator;
  bool _busy = false;
  std::optional<std::string> _errorText;

  TitleBar _titleBar;
  ui::ScrollingColumn _body;
  ui::NeuField _current;
  ui::NeuField _new;
  ui::NeuField _repeat;
  Gtk::Label _error;
  Gtk::Box _saveContent;
  Gtk::Label _saveText;
  ui::NeuSpinner _saveSpinner;
  ui::NeuButton _save;
  Gtk::Label _note;
  // Last, so that its work is dropped before the widgets it touches go.
  async::Scope _scope;
};

}  // namespace zolvo
