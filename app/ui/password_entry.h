#pragma once

// The password mode of NeuField: while hidden, the entry draws nothing and a row of shapes, one
// per character, with a blinking caret is painted over it; a toggle shows the clear text.

#include <functional>
#include <optional>

#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/entry.h>
#include <gtkmm/overlay.h>

#include "ui/connections.h"
#include "ui/entry_hint.h"
#include "ui/icon.h"
#include "ui/password_shapes.h"

namespace zolvo::ui {

// Paints the current ShapesPainter; takes no pointer input.
class ShapesOverlay final : public Gtk::DrawingArea {
 public:
  // Without a window of its own, so that clicks on the shapes reach the entry below.
  ShapesOverlay() { set_has_window(false); }

  void setPainter(const ShapesPainter& painter);
  const ShapesPainter& painter() const { return _painter; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ShapesPainter _painter;
};

struct PasswordInputOptions {
  Glib::ustring hint;
  std::string icon;  // empty: none
  std::function<void(const Glib::ustring&)> onSubmitted;
  bool enabled = true;
};

class PasswordInput final : public Gtk::Box {
 public:
  explicit PasswordInput(const PasswordInputOptions& options);

  Gtk::Entry& entry() { return _entry; }
  const Gtk::Entry& entry() const { return _entry; }
  // True while the password is shown in clear.
  bool passwordVisible() const { return _visible; }
  void toggleVisible();
  const Gtk::Button& toggle() const { return _toggle; }
  const ShapesOverlay& shapes() const { return _shapes; }
  const EntryHint& hint() const { return _hint; }

 private:
  // The caret's clock: 1 second, repeating from its creation.
  struct Blink {
    gint64 startUs;
    double value() const;
  };

  void _changed();
  void _scheduleBlink();

  std::optional<NeuIcon> _icon;
  Gtk::Overlay _area;
  Gtk::Entry _entry;
  EntryHint _hint;
  ShapesOverlay _shapes;
  Gtk::Button _toggle;
  NeuIcon _eye;
  bool _visible = false;
  // What the field is for: the toggle's name tells a screen reader which password it shows.
  Glib::ustring _purpose;
  std::optional<Blink> _blink;
  // Last: cut first when the input goes.
  ScopedConnection _blinkTimer;
  Connections _handlers;
};

}  // namespace zolvo::ui
