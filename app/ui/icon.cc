#include "ui/icon.h"

#include <cmath>

#include <gdk/gdk.h>

#include "ui/assets.h"

namespace zolvo::ui {

NeuIcon::NeuIcon(std::string name, double size)
    : Glib::ObjectBase("NeuIcon"), CssNameInit("neuicon"), _name(std::move(name)), _size(size) {
  int pixels = static_cast<int>(std::ceil(size));
  set_size_request(pixels, pixels);
  // No window of its own: shown later inside a button, one would cover the button's input.
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

void NeuIcon::setName(std::string name) {
  if (name == _name) return;
  _name = std::move(name);
  queue_draw();
}

bool NeuIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  Gdk::RGBA colour = get_style_context()->get_color(get_state_flags());
  double x = (get_allocated_width() - _size) / 2;
  double y = (get_allocated_height() - _size) / 2;
  paintIcon(cr, _name, x, y, _size, colour);
  return true;
}

bool paintIcon(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& name, double x, double y,
               double size, const Gdk::RGBA& colour) {
  cairo_t* c = cr->cobj();
  cairo_surface_t* picture = pictureAsset("icons/" + name, size, pixelsPerUnit(c));
  if (picture == nullptr) return false;
  // The picture's own fill is replaced by the colour: it serves only as the mask.
  gdk_cairo_set_source_rgba(c, colour.gobj());
  cairo_mask_surface(c, picture, x, y);
  return true;
}

}  // namespace zolvo::ui
