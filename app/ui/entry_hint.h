#pragma once

#include <glibmm/ustring.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

namespace zolvo::ui {

// The hint over an empty single-line entry, laid over it in `muted`. GTK hides an entry's own
// placeholder while the entry has the focus; this one stays until the first character, so that
// the field focused at start still says what it is for.
class EntryHint final : public Gtk::Label {
 public:
  explicit EntryHint(const Glib::ustring& text);

  // Shows the hint exactly while `entry` is empty.
  void follow(Gtk::Entry& entry);
};

}  // namespace zolvo::ui
