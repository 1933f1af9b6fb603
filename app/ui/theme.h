#pragma once

// The kit on the screen: its one stylesheet, and the theme in force with the colours the
// stylesheet paints with. A change of theme swaps only those colours; the stylesheet's
// transitions animate every surface and text into the new ones.

#include <gtkmm/cssprovider.h>
#include <sigc++/signal.h>

#include "ui/neu.h"
#include "ui/system_scheme.h"

namespace zolvo::ui {

enum class NeuThemeMode { system, light, dark };

// The CSS class of the view that holds the application: window background, text colour and the
// 200 ms linear change between themes.
inline constexpr const char* kRootClass = "neu-root";

class NeuThemes {
 public:
  // Installs the kit on the default screen at the first call (GTK must be initialised) and
  // returns the same object afterwards; it lives until the process ends.
  static NeuThemes& install();
  // The installed kit, or nullptr before install().
  static NeuThemes* installed();

  NeuThemes(const NeuThemes&) = delete;
  NeuThemes& operator=(const NeuThemes&) = delete;

  // Chooses the theme in force: `light` or `dark` by `mode`, following the desktop for
  // NeuThemeMode::system.
  void apply(const NeuTheme& light, const NeuTheme& dark, NeuThemeMode mode);

  const NeuTheme& current() const { return _current; }
  SystemColorScheme& system() { return _system; }
  // Emitted after the theme in force changed.
  sigc::signal<void()>& signalChanged() { return _changed; }

 private:
  NeuThemes();
  void _update();

  NeuTheme _light;
  NeuTheme _dark;
  NeuThemeMode _mode = NeuThemeMode::system;
  NeuTheme _current;
  SystemColorScheme _system;
  Glib::RefPtr<Gtk::CssProvider> _stylesheet;
  Glib::RefPtr<Gtk::CssProvider> _colours;
  sigc::signal<void()> _changed;
};

}  // namespace zolvo::ui
