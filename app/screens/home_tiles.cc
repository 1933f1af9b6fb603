#include "screens/home_tiles.h"
#include "models/display_text.h"

#include <atkmm/object.h>

namespace zolvo::home {

namespace {
constexpr double kFlagHeight = 18;
}

Tile::Tile(std::string icon, const Glib::ustring& caption, std::function<void()> onTap)
    : Glib::ObjectBase("Tile"),
      ui::NeuButton(std::move(onTap), {.radius = 20, .padding = {18, 16, 18, 16}}),
      _row(Gtk::ORIENTATION_HORIZONTAL),
      _badge({.radius = 12, .depth = 3, .padding = ui::Insets::all(10)}),
      _icon(std::move(icon), 20),
      _texts(Gtk::ORIENTATION_VERTICAL),
      _captionLabel(caption, 10),
      _chevron("chevron_right", 24) {
  _leading.set_size_request(24, 20);
  _icon.get_style_context()->add_class("accent-text");
  _leading.pack_start(_icon, true, true);
  _badge.pack_start(_leading, true, true);
  _badge.set_valign(Gtk::ALIGN_CENTER);
  _row.pack_start(_badge, false, false);

  _captionLabel.set_xalign(0);
  _texts.pack_start(_captionLabel, false, false);
  _title.get_style_context()->add_class("fg");
  ui::setTextStyle(_title, {.size = 15, .weight = 500});
  _title.set_xalign(0);
  _title.set_ellipsize(Pango::ELLIPSIZE_END);
  _title.set_single_line_mode(true);
  _title.set_margin_top(4);
  _texts.pack_start(_title, false, false);
  _texts.set_valign(Gtk::ALIGN_CENTER);
  _texts.set_margin_start(16);
  _row.pack_start(_texts, true, true);

  _chevron.get_style_context()->add_class("muted");
  _row.pack_end(_chevron, false, false);

  setContent(_row);
  // The row spans the tile.
  _row.set_halign(Gtk::ALIGN_FILL);
  _row.show_all();
  get_accessible()->set_name(caption);
  _title.signal_size_allocate().connect([this](Gtk::Allocation&) { _tooltipIfCut(); });
}

void Tile::_tooltipIfCut() {
  const bool cut = _title.get_layout()->is_ellipsized();
  const Glib::ustring tooltip = cut ? _title.get_text() : Glib::ustring();
  if (get_tooltip_text().raw() != tooltip.raw()) set_tooltip_text(tooltip);
}

void Tile::setTitle(const Glib::ustring& title) {
  const Glib::ustring shown = ellipsized(title.raw());
  // By bytes: ustring's comparison collates.
  if (_title.get_text().raw() == shown.raw()) return;
  _title.set_text(shown);
  get_accessible()->set_description(shown);
  _tooltipIfCut();
}

void Tile::setFlag(const std::optional<std::string>& code) {
  if (code) {
    if (!_flag) {
      _flag.emplace(*code, kFlagHeight);
      _leading.pack_start(*_flag, true, true);
    }
    _flag->setCode(*code);
    _flag->show();
  } else if (_flag) {
    _flag->hide();
  }
  _icon.set_visible(!code);
}

}  // namespace zolvo::home
