#pragma once

#include <functional>

#include <gtkmm/label.h>
#include <gtkmm/togglebutton.h>

#include "ui/surface.h"

namespace zolvo {

// One choice among several (a server's endpoint, a cascade, a routing mode): the title with an
// optional subtitle under it, and a radio mark at the right. A selected row is pressed in and
// its mark filled with the accent gradient. A tap anywhere on the row runs its action, under a
// highlight with rounded corners; a row without an action does not react. Screen readers meet
// a radio button, checked while the row is selected, named by `context` (what the row belongs
// to, such as its server), its title and subtitle.
class OptionRow final : public Gtk::ToggleButton {
 public:
  OptionRow(const Glib::ustring& title, const Glib::ustring& subtitle,
            const Glib::ustring& context = {});

  void setSelected(bool selected);
  // An empty action makes the row inert.
  void setOnTap(std::function<void()> onTap);

  bool selected() const { return _selected; }
  Glib::ustring title() const { return _title.get_text(); }
  Glib::ustring subtitle() const { return _subtitle.get_text(); }

 protected:
  void on_clicked() override;

 private:
  bool _selected = false;
  // While setSelected() moves the toggle: its click is no tap.
  bool _marking = false;
  std::function<void()> _onTap;

  ui::NeuInset _surface;
  Gtk::Box _row;
  Gtk::Box _texts;
  Gtk::Label _title;
  Gtk::Label _subtitle;
  ui::NeuInset _mark;
  ui::NeuBox _disc;
};

}  // namespace zolvo
