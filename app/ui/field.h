#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glibmm/ustring.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include "ui/connections.h"
#include "ui/entry_hint.h"
#include "ui/icon.h"
#include "ui/password_entry.h"
#include "ui/surface.h"

namespace zolvo::ui {

struct NeuFieldOptions {
  Glib::ustring hint;
  bool password = false;
  std::string icon;  // empty: none
  // Runs with the text on Enter in a single-line or password field.
  std::function<void(const Glib::ustring&)> onSubmitted;
  int minLines = 1;
  int maxLines = 1;
  bool enabled = true;
  bool monospace = false;
};

// A text field on a pressed-in frame. The field holds its text for as long as it lives (the
// screens keep their fields), so the text is read and written here. With `password` set it is
// the password entry; otherwise a single-line entry (maxLines 1) or a text area.
class NeuField final : public NeuInset {
 public:
  explicit NeuField(const NeuFieldOptions& options);

  Glib::ustring text() const;
  void setText(const Glib::ustring& text);
  sigc::signal<void()>& signalChanged() { return _changed; }
  void setEnabled(bool enabled);

  // The parts, for the screens' focus handling and for tests; null when the mode has none.
  Gtk::Entry* entry();
  Gtk::TextView* textView() { return _view.get(); }
  PasswordInput* passwordInput() { return _password.get(); }

 private:
  // A text area: the hint stands in its corner while it is empty.
  struct Area {
    Gtk::Overlay overlay;
    Gtk::ScrolledWindow scroller;
    Gtk::Label hint;
  };

  void _buildLine(const NeuFieldOptions& options, Gtk::Box& row);
  void _buildArea(const NeuFieldOptions& options, Gtk::Box& row);
  void _fitLines();

  NeuFieldOptions _options;
  Gtk::Box _row;
  std::optional<NeuIcon> _icon;
  // A single-line entry under its hint.
  struct Line {
    explicit Line(const Glib::ustring& hint) : hint(hint) {}
    Gtk::Overlay overlay;
    Gtk::Entry entry;
    EntryHint hint;
  };
  std::unique_ptr<Line> _line;
  std::unique_ptr<Area> _area;
  std::unique_ptr<Gtk::TextView> _view;
  std::unique_ptr<PasswordInput> _password;
  sigc::signal<void()> _changed;
  // Last: cut first when the field goes.
  Connections _handlers;
};

}  // namespace zolvo::ui
