#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtkmm/label.h>

#include "ui/button.h"
#include "ui/flag.h"
#include "ui/icon.h"
#include "ui/label.h"
#include "ui/surface.h"

namespace zolvo::home {

// A row on the home screen that leads to another screen: an icon (or a flag) in a small inset,
// the caption over the title, and a chevron.
class Tile final : public ui::NeuButton {
 public:
  Tile(std::string icon, const Glib::ustring& caption, std::function<void()> onTap);

  void setTitle(const Glib::ustring& title);
  // Shows the country's flag (or the globe, for a code without one) instead of the icon; none
  // brings the icon back.
  void setFlag(const std::optional<std::string>& code);

  Glib::ustring title() const { return _title.get_text(); }
  const Gtk::Label& titleLabel() const { return _title; }
  const ui::CountryFlagIcon* flag() const { return _flag ? &*_flag : nullptr; }

 private:
  // The whole title in the tooltip while the label has to cut it.
  void _tooltipIfCut();

  Gtk::Box _row;
  ui::NeuInset _badge;
  Gtk::Box _leading;
  ui::NeuIcon _icon;
  std::optional<ui::CountryFlagIcon> _flag;
  Gtk::Box _texts;
  ui::NeuLabel _captionLabel;
  Gtk::Label _title;
  ui::NeuIcon _chevron;
};

}  // namespace zolvo::home
