#include "ui/flag.h"

#include "models/text.h"

#include <cmath>

#include <glibmm/ustring.h>

#include "ui/assets.h"
#include "ui/icon.h"
#include "ui/text.h"

namespace zolvo::ui {

namespace {

constexpr double kCornerRadius = 3;

void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                      double radius) {
  cr->begin_new_sub_path();
  cr->arc(width - radius, radius, radius, -M_PI / 2, 0);
  cr->arc(width - radius, height - radius, radius, 0, M_PI / 2);
  cr->arc(radius, height - radius, radius, M_PI / 2, M_PI);
  cr->arc(radius, radius, radius, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

}  // namespace

std::optional<std::string> flagAsset(const std::string& code) {
  if (!g_utf8_validate(code.data(), static_cast<gssize>(code.size()), nullptr)) return std::nullopt;
  Glib::ustring key = Glib::ustring(std::string(trimmed(code))).uppercase();
  // Only two ASCII letters name a flag file; anything else never reaches the file system.
  if (key.bytes() != 2 || !g_ascii_isalpha(key[0]) || !g_ascii_isalpha(key[1])) {
    return std::nullopt;
  }
  std::string path = "assets/flags/4x3/" + key.lowercase().raw() + ".svg";
  if (svgAsset(path) == nullptr) return std::nullopt;
  return path;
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
  double width = _flag ? _size * 4 / 3 : _size;
  set_size_request(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(_size)));
  queue_draw();
}

bool CountryFlagIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double width = _flag ? _size * 4 / 3 : _size;
  double x = (get_allocated_width() - width) / 2;
  double y = (get_allocated_height() - _size) / 2;
  if (!_flag) {
    paintIcon(cr, "language", x, y, _size, get_style_context()->get_color(get_state_flags()));
    return true;
  }
  cr->save();
  cr->translate(x, y);
  roundedRectangle(cr, width, _size, kCornerRadius);
  cr->clip();
  RsvgRectangle viewport{0, 0, width, _size};
  rsvg_handle_render_document(svgAsset(*_flag), cr->cobj(), &viewport, nullptr);
  cr->restore();
  return true;
}

}  // namespace zolvo::ui
