#include "ui/entry_hint.h"

namespace zolvo::ui {

EntryHint::EntryHint(const Glib::ustring& text) : Gtk::Label(text) {
  get_style_context()->add_class("entry-hint");
  get_style_context()->add_class("muted");
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  set_xalign(0);
  set_ellipsize(Pango::ELLIPSIZE_END);
  // Shown or hidden by its entry alone, whatever a show_all() from above does.
  set_no_show_all(true);
}

void EntryHint::follow(Gtk::Entry& entry) {
  auto shown = [this, &entry] { set_visible(entry.get_text_length() == 0); };
  // Both live as long as their field; the connection goes with the hint.
  entry.signal_changed().connect(sigc::track_obj(shown, *this));
  shown();
}

}  // namespace zolvo::ui
