#include "main/vpn_app.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/window.h>

#include "screens/home_screen.h"
#include "screens/login_screen.h"
#include "screens/update_screen.h"
#include "ui/css.h"

namespace zolvo {

FirstScreen firstScreenFor(const AppState& state) {
  if (state.updateRequired()) return FirstScreen::update;
  return state.loggedIn() ? FirstScreen::home : FirstScreen::login;
}

ui::NeuThemeMode neuThemeMode(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return ui::NeuThemeMode::light;
    case ThemeMode::dark:
      return ui::NeuThemeMode::dark;
    case ThemeMode::system:
      break;
  }
  return ui::NeuThemeMode::system;
}

VpnApp::VpnApp(AppState& state)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _state(state),
      _themes(ui::NeuThemes::install()),
      _kind(firstScreenFor(state)) {
  get_style_context()->add_class(ui::kRootClass);
  // Fills the launcher's view, whatever a screen asks for.
  set_hexpand(true);
  set_vexpand(true);
  // The standard page transition: in from the right on push, out to the right on pop.
  _stack.set_transition_duration(300);
  _slideEnd = _stack.property_transition_running().signal_changed().connect([this] {
    if (!_stack.get_transition_running()) _dropRetired();
  });
  _toasts.add(_stack);
  pack_start(_toasts, true, true);

  _first = _makeFirstScreen(_kind);
  _stack.add(*_first);
  _first->show();
  _stack.show();
  static_cast<Gtk::Widget&>(_toasts).show();
  // The screens decide which of their parts show; a show_all() from above must not undo that.
  set_no_show_all(true);
  show();
  _listener = _state.addListener([this] { _rebuild(); });
  _rebuild();
}

VpnApp::~VpnApp() {
  _backKeys.disconnect();
  _state.removeListener(_listener);
  _dropIdle.disconnect();
  // The screens go before the stack: a slide that ends as they go must find nothing to drop.
  _slideEnd.disconnect();
}

std::unique_ptr<Screen> VpnApp::_makeFirstScreen(FirstScreen kind) {
  if (kind == FirstScreen::update) return std::make_unique<UpdateScreen>(_state, *this);
  if (kind == FirstScreen::home) return std::make_unique<HomeScreen>(_state, *this);
  return std::make_unique<LoginScreen>(_state);
}

void VpnApp::_rebuild() {
  _themes.apply(ui::buildTheme(ui::Brightness::light), ui::buildTheme(ui::Brightness::dark),
                neuThemeMode(_state.themeMode()));
  FirstScreen kind = firstScreenFor(_state);
  if (kind != _kind) {
    // A new first screen starts a new stack: what was pushed above the old one goes with it.
    _kind = kind;
    auto next = _makeFirstScreen(kind);
    _stack.add(*next);
    next->show();
    _show(*next, Gtk::STACK_TRANSITION_TYPE_NONE);
    while (!_pushed.empty()) {
      _retire(std::move(_pushed.back()));
      _pushed.pop_back();
    }
    _retire(std::exchange(_first, std::move(next)));
    return;
  }
  _first->update();
  for (auto& screen : _pushed) screen->update();
}

void VpnApp::push(std::unique_ptr<Screen> screen) {
  _stack.add(*screen);
  screen->show();
  _show(*screen, Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  _pushed.push_back(std::move(screen));
}

void VpnApp::open(Destination destination) {
  if (_kind != FirstScreen::home) return;
  auto screen = screenFor(destination, _state, *this);
  if (!screen) return;
  while (!_pushed.empty()) {
    _retire(std::move(_pushed.back()));
    _pushed.pop_back();
  }
  push(std::move(screen));
}

void VpnApp::pop() {
  if (_pushed.empty()) return;
  auto top = std::move(_pushed.back());
  _pushed.pop_back();
  _show(topScreen(), Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
  // The stack gives the focus back to the control that had it there; when that one is gone
  // (the banner after "Пропустить эту версию"), the screen's first control takes it, so that
  // the focus stays in sight.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (window != nullptr) {
    Gtk::Widget* focus = window->get_focus();
    if (focus == nullptr || focus->is_ancestor(*top) || !focus->is_visible()) {
      topScreen().child_focus(Gtk::DIR_TAB_FORWARD);
    }
  }
  _retire(std::move(top));
}

void VpnApp::on_map() {
  Gtk::Box::on_map();
  // From the window, before its focus widget: the keys work wherever the focus is.
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    _backKeys =
        window->signal_key_press_event().connect(sigc::mem_fun(*this, &VpnApp::_keyPressed), false);
  }
}

void VpnApp::on_unmap() {
  _backKeys.disconnect();
  Gtk::Box::on_unmap();
}

bool VpnApp::_keyPressed(GdkEventKey* event) {
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool back = (event->keyval == GDK_KEY_Escape && modifiers == 0) ||
                    event->keyval == GDK_KEY_Back ||
                    (event->keyval == GDK_KEY_Left && modifiers == GDK_MOD1_MASK);
  if (!back || _pushed.empty() || _pushed.back()->refusesBack()) return false;
  pop();
  return true;
}

bool VpnApp::showing(const Screen& screen) const {
  const Screen* top = _pushed.empty() ? _first.get() : _pushed.back().get();
  return top == &screen;
}

void VpnApp::_show(Screen& screen, Gtk::StackTransitionType transition) {
  _stack.set_transition_type(transition);
  _stack.set_visible_child(screen);
}

void VpnApp::_retire(std::unique_ptr<Screen> screen) {
  _retired.push_back(std::move(screen));
  // Without an animation nothing reports the slide's end.
  if (!_stack.get_transition_running() && !_dropIdle.connected()) {
    _dropIdle = Glib::signal_idle().connect([this] {
      _dropRetired();
      return false;
    });
  }
}

void VpnApp::_dropRetired() {
  if (_stack.get_transition_running()) return;
  for (auto& screen : _retired) _stack.remove(*screen);
  _retired.clear();
}

}  // namespace zolvo
