#include "screens/title_bar.h"

#include <atkmm/object.h>

namespace zolvo {

TitleBar::TitleBar(const Glib::ustring& title, std::function<void()> onBack)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      _arrow("arrow_back", 24),
      _title(title),
      _onBack(std::move(onBack)) {
  get_style_context()->add_class("neu-titlebar");
  _back.get_style_context()->add_class("neu-flat");
  _back.get_style_context()->add_class("icon");
  _back.set_focus_on_click(false);
  _back.set_valign(Gtk::ALIGN_CENTER);
  _back.set_margin_start(8);
  _back.get_accessible()->set_name("Назад");
  _arrow.get_style_context()->add_class("fg");
  _back.add(_arrow);
  // Copied first: going back may destroy the screen that holds this bar.
  _back.signal_clicked().connect([this] {
    if (auto action = _onBack) action();
  });
  pack_start(_back, false, false);

  _title.get_style_context()->add_class("neu-title");
  _title.get_style_context()->add_class("fg");
  set_center_widget(_title);
  show_all_children();
}

}  // namespace zolvo
