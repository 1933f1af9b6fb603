#include "screens/option_row.h"

#include <atk/atk.h>
#include <atkmm/object.h>

#include "models/display_text.h"
#include "ui/css.h"

namespace zolvo {

namespace {

constexpr double kRadius = 14;
constexpr int kDisc = 10;

ui::NeuInsetStyle surfaceStyle(bool selected) {
  return {.radius = kRadius, .depth = selected ? 3.0 : 0.0, .padding = ui::Insets::all(12)};
}

}  // namespace

OptionRow::OptionRow(const Glib::ustring& title, const Glib::ustring& subtitle,
                     const Glib::ustring& context)
    : _surface(surfaceStyle(false)),
      _row(Gtk::ORIENTATION_HORIZONTAL),
      _texts(Gtk::ORIENTATION_VERTICAL),
      _title(ellipsized(title.raw())),
      _subtitle(ellipsized(subtitle.raw())),
      _mark({.depth = 2, .padding = ui::Insets::all(6), .circle = true}),
      _disc({.shape = ui::NeuShape::circle}) {
  get_style_context()->add_class("neu-option");
  set_focus_on_click(false);
  set_margin_top(6);
  set_margin_bottom(6);

  _title.get_style_context()->add_class("fg");
  ui::setTextStyle(_title, {.weight = 500});
  _title.set_xalign(0);
  _title.set_line_wrap(true);
  _title.set_max_width_chars(1);
  _texts.pack_start(_title, false, false);
  _subtitle.get_style_context()->add_class("muted");
  ui::setTextStyle(_subtitle, {.size = 12});
  _subtitle.set_xalign(0);
  _subtitle.set_line_wrap(true);
  _subtitle.set_max_width_chars(1);
  _subtitle.set_margin_top(2);
  // Shown only with a text, whatever a show_all() from above does.
  _subtitle.set_no_show_all(true);
  _texts.pack_start(_subtitle, false, false);
  _texts.set_valign(Gtk::ALIGN_CENTER);
  _row.pack_start(_texts, true, true);

  _disc.set_size_request(kDisc, kDisc);
  _mark.pack_start(_disc, false, false);
  _mark.set_valign(Gtk::ALIGN_CENTER);
  _mark.set_margin_start(12);
  _row.pack_end(_mark, false, false);

  _surface.pack_start(_row, true, true);
  add(_surface);
  show_all_children();
  _subtitle.set_visible(!subtitle.empty());

  Glib::ustring name = subtitle.empty() ? title : title + ", " + subtitle;
  if (!context.empty()) name = context + ", " + name;
  get_accessible()->set_name(ellipsized(name.raw()));
  // One of several to choose from: the toggle's checked state tells which is chosen.
  atk_object_set_role(get_accessible()->gobj(), ATK_ROLE_RADIO_BUTTON);
  setOnTap({});
}

void OptionRow::setSelected(bool selected) {
  if (selected == _selected) return;
  _selected = selected;
  _surface.setStyle(surfaceStyle(selected));
  _disc.setStyle({.shape = ui::NeuShape::circle,
                  .gradient = selected ? std::optional(ui::NeuGradient::accent) : std::nullopt});
  _marking = true;
  set_active(selected);
  _marking = false;
}

void OptionRow::setOnTap(std::function<void()> onTap) {
  _onTap = std::move(onTap);
  set_sensitive(static_cast<bool>(_onTap));
}

void OptionRow::on_clicked() {
  // Only setSelected() moves the toggle; a tap runs the action, and the mark follows the state.
  if (_marking) {
    Gtk::ToggleButton::on_clicked();
    return;
  }
  // Copied first: the action may close the screen that holds this row.
  if (auto action = _onTap) action();
}

}  // namespace zolvo
