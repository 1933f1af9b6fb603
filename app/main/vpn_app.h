#pragma once

#include <memory>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/stack.h>

#include "screens/screen.h"
#include "services/app_state.h"
#include "ui/theme.h"
#include "ui/toast.h"

namespace zolvo {

enum class FirstScreen { update, home, login };

// The screen at the bottom of the navigation stack: the update screen while a mandatory update
// is pending, else home when signed in, login otherwise.
FirstScreen firstScreenFor(const AppState& state);

ui::NeuThemeMode neuThemeMode(ThemeMode mode);

// The root view: applies the theme mode, shows the first screen the state calls for, keeps the
// stack of screens pushed above it, and lets toasts float over them all. Every notification of
// the state reaches every screen on the stack.
class VpnApp final : public Gtk::Box, public Navigator {
 public:
  explicit VpnApp(AppState& state);
  ~VpnApp() override;

  void push(std::unique_ptr<Screen> screen) override;
  void pop() override;
  bool showing(const Screen& screen) const override;
  // Shows `destination` right above the home screen, in place of what was pushed there; nothing
  // without the home screen (signed out, or held on the update screen).
  void open(Destination destination);

  FirstScreen firstScreenKind() const { return _kind; }
  Screen& firstScreen() { return *_first; }
  // The screen on top of the stack.
  Screen& topScreen() { return _pushed.empty() ? *_first : *_pushed.back(); }
  std::size_t pushedCount() const { return _pushed.size(); }
  Gtk::Stack& stack() { return _stack; }
  const ui::NeuToastHost& toasts() const { return _toasts; }

 protected:
  void on_map() override;
  void on_unmap() override;

 private:
  void _rebuild();
  // Escape, Alt+Left and the back key leave the screen on top, unless it refuses.
  bool _keyPressed(GdkEventKey* event);
  std::unique_ptr<Screen> _makeFirstScreen(FirstScreen kind);
  void _show(Screen& screen, Gtk::StackTransitionType transition);
  // Takes `screen` off the stack; it is destroyed once its slide has ended, and never inside
  // the handler that let it go.
  void _retire(std::unique_ptr<Screen> screen);
  void _dropRetired();

  AppState& _state;
  AppState::ListenerId _listener;
  ui::NeuThemes& _themes;
  ui::NeuToastHost _toasts;
  Gtk::Stack _stack;
  FirstScreen _kind;
  std::unique_ptr<Screen> _first;
  std::vector<std::unique_ptr<Screen>> _pushed;
  std::vector<std::unique_ptr<Screen>> _retired;
  sigc::connection _dropIdle;
  sigc::connection _slideEnd;
  // The window's keys while the view is shown.
  sigc::connection _backKeys;
};

}  // namespace zolvo
