#pragma once

#include <memory>

#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "screens/flat_button.h"
#include "screens/screen.h"
#include "ui/button.h"
#include "ui/column.h"
#include "ui/field.h"
#include "ui/spinner.h"
#include "ui/surface.h"

namespace zolvo {

// Sign-in: login, password and, on request, the service's address, handed to AppState.login.
// Progress and failures are read from the state; the screen keeps only its fields.
class LoginScreen final : public Screen {
 public:
  explicit LoginScreen(AppState& state);

  void update() override;

  // The parts, for tests.
  Gtk::Label& titleLabel() { return _title; }
  Gtk::Label& hintLabel() { return _hint; }
  ui::NeuField& loginField() { return _login; }
  ui::NeuField& passwordField() { return _password; }
  // The address field; null until it is first needed.
  ui::NeuField* addressField() { return _url.get(); }
  bool addressShown() const { return _showAddress; }
  ui::NeuButton& signInButton() { return _signIn; }
  FlatTextButton& addressToggle() { return _addressToggle; }
  const Gtk::Label& errorLabel() const { return _error; }

 private:
  void _submit();
  void _toggleAddress();
  void _mapped();
  // The address field, made with the stored or default address the first time it is needed.
  ui::NeuField& _urlField();

  AppState& _state;
  bool _showAddress = false;
  sigc::connection _firstMap;

  ui::ScrollingColumn _body;
  Gtk::Image _logoPicture;
  ui::NeuInset _logoInset;
  ui::NeuBox _logo;
  Gtk::Label _title;
  Gtk::Label _hint;
  ui::NeuField _login;
  ui::NeuField _password;
  Gtk::Box _urlSlot;
  std::unique_ptr<ui::NeuField> _url;
  Gtk::Label _error;
  Gtk::Box _signInContent;
  Gtk::Label _signInText;
  ui::NeuSpinner _signInSpinner;
  ui::NeuButton _signIn;
  FlatTextButton _addressToggle;
};

}  // namespace zolvo
