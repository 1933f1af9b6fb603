#include "ui/flag.h"

#include "models/text.h"

#include <cmath>

#include <glibmm/ustring.h>

#include "ui/assets.h"
#include "ui/icon.h"
#include "ui/picture_sizes.h"
#include "ui/text.h"

namespace zolvo::ui {

std::optional<std::string> flagAsset(const std::string& code) {
  if (!g_utf8_validate(code.data(), static_cast<gssize>(code.size()), nullptr)) return std::nullopt;
  Glib::ustring key = Glib::ustring(std::string(trimmed(code))).uppercase();
  // Only two ASCII letters name a flag file; anything else never reaches the file system.
  if (key.bytes() != 2 || !g_ascii_isalpha(key[0]) || !g_ascii_isalpha(key[1])) {
    return std::nullopt;
  }
  std::string name = "flags/4x3/" + key.lowercase().raw();
  // Every flag is rasterised at every height at once: the smallest tells whether one exists.
  if (pictureAsset(name, kFlagHeights[0], 1) == nullptr) return std::nullopt;
  return name;
}

CountryFlagIcon::CountryFlagIcon(const std::string& code, double size)
    : Glib::ObjectBase("CountryFlagIcon"), CssNameInit("neuflag"), _size(size) {
  // No window of its own: shown later inside a button, one would cover the button's input.
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  setCode(code);
}

void CountryFlagIcon::setCode(const std::string& code) {
  _flag = flagAsset(code);
  int width = _flag ? flagBoxWidth(_size) : static_cast<int>(std::ceil(_size));
  set_size_request(width, static_cast<int>(std::ceil(_size)));
  queue_draw();
}

bool CountryFlagIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double y = (get_allocated_height() - _size) / 2;
  if (!_flag) {
    double x = (get_allocated_width() - _size) / 2;
    paintIcon(cr, "language", x, y, _size, get_style_context()->get_color(get_state_flags()));
    return true;
  }
  // The picture holds the flag centred in its whole-pixel box, corners clipped.
  cairo_surface_t* picture = pictureAsset(*_flag, _size, pixelsPerUnit(cr->cobj()));
  if (picture == nullptr) return true;
  double x = (get_allocated_width() - flagBoxWidth(_size)) / 2.0;
  cairo_set_source_surface(cr->cobj(), picture, x, y);
  cairo_paint(cr->cobj());
  return true;
}

}  // namespace zolvo::ui
