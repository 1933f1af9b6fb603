#include "ui/theme.h"

#include <gtkmm/stylecontext.h>

extern "C" void zolvo_ui_register_resource(void);

namespace zolvo::ui {

namespace {

NeuThemes* gInstalled = nullptr;

constexpr const char* kStylesheet = "/zolvo/ui/neu.css";

}  // namespace

NeuThemes& NeuThemes::install() {
  // Never destroyed: widgets anywhere may ask for the palette until the process ends.
  if (gInstalled == nullptr) gInstalled = new NeuThemes();
  return *gInstalled;
}

NeuThemes* NeuThemes::installed() {
  return gInstalled;
}

NeuThemes::NeuThemes()
    : _light(buildTheme(Brightness::light)),
      _dark(buildTheme(Brightness::dark)),
      _current(_light),
      _stylesheet(Gtk::CssProvider::create()),
      _colours(Gtk::CssProvider::create()) {
  zolvo_ui_register_resource();
  _stylesheet->load_from_resource(kStylesheet);
  auto screen = Gdk::Screen::get_default();
  Gtk::StyleContext::add_provider_for_screen(screen, _stylesheet,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  Gtk::StyleContext::add_provider_for_screen(screen, _colours,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  _system.signalChanged().connect([this] { _update(); });
  _current = _system.brightness() == Brightness::dark ? _dark : _light;
  _colours->load_from_data(_current.colourDefinitions());
}

void NeuThemes::apply(const NeuTheme& light, const NeuTheme& dark, NeuThemeMode mode) {
  _light = light;
  _dark = dark;
  _mode = mode;
  _update();
}

void NeuThemes::_update() {
  bool dark = _mode == NeuThemeMode::dark ||
              (_mode == NeuThemeMode::system && _system.brightness() == Brightness::dark);
  const NeuTheme& next = dark ? _dark : _light;
  if (next == _current) return;
  _current = next;
  _colours->load_from_data(_current.colourDefinitions());
  _changed.emit();
}

}  // namespace zolvo::ui
