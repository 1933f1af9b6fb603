#pragma once

#include <string>

#include <gtkmm/drawingarea.h>

#include "ui/css.h"

namespace zolvo::ui {

// One of the client's icons (the assets' "icons" folder, by name: "check", "language", …;
// rasterised from SVG at build time at each size in picture_sizes.h), drawn `size` square in the
// CSS colour of its place: it inherits, or takes a role class (.muted, .accent-text, …).
class NeuIcon final : public CssNameInit, public Gtk::DrawingArea {
 public:
  NeuIcon(std::string name, double size);

  void setName(std::string name);
  const std::string& name() const { return _name; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string _name;
  double _size;
};

// Paints the icon `name` into the square (x, y, size) in `colour`; false when the icon is
// missing at that size.
bool paintIcon(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& name, double x, double y,
               double size, const Gdk::RGBA& colour);

}  // namespace zolvo::ui
