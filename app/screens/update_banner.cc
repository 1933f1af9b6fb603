#include "screens/update_banner.h"

#include <atkmm/object.h>

#include "async/spawn.h"
#include "models/display_text.h"
#include "services/app_state.h"

namespace zolvo::home {

UpdateBanner::UpdateBanner(AppState& state, std::function<void()> onUpdate)
    : _state(state),
      _surface({.radius = 20, .depth = 6, .padding = {18, 14, 10, 14}}),
      _icon("install_desktop", 24),
      _later("Позже", "muted", {},
             [this] { async::spawn(_state.dismissUpdate(), "dismiss update"); }),
      _update("Обновить", "accent-text", {.weight = 600}, std::move(onUpdate)) {
  _icon.get_style_context()->add_class("accent-text");
  pack_start(_surface, true, true);
  _surface.pack_start(_icon, false, false);
  _text.get_style_context()->add_class("fg");
  _text.set_xalign(0);
  _text.set_line_wrap(true);
  _text.set_margin_start(14);
  _surface.pack_start(_text, true, true);
  _later.set_valign(Gtk::ALIGN_CENTER);
  _surface.pack_start(_later, false, false);
  _update.set_valign(Gtk::ALIGN_CENTER);
  _surface.pack_start(_update, false, false);
  show_all_children();
}

void UpdateBanner::update() {
  const auto& offer = _state.availableUpdate;
  bool shown = offer && !_state.updateDismissed();
  if (shown) {
    const std::string version = ellipsized(offer->version);
    _text.set_text("Доступна версия " + version);
    // The header's refresh button is "Обновить" too: a screen reader tells them apart.
    _update.get_accessible()->set_name("Обновить до версии " + version);
  }
  set_visible(shown);
}

}  // namespace zolvo::home
