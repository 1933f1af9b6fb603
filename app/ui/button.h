#pragma once

#include <functional>
#include <string>

#include <glibmm/ustring.h>
#include <gtkmm/button.h>

#include "ui/css.h"
#include "ui/icon.h"

namespace zolvo::ui {

struct NeuButtonStyle {
  double radius = 0;
  Insets padding;
  bool accent = false;  // filled with the accent gradient, white content
};

// A button on a raised surface (depth 5, or 2 when disabled) that looks pressed in (depth 4)
// while the pointer holds it down. Enabled exactly when it has an action; the pointer shows
// the hand over an enabled button. The swap between released and pressed is immediate; other
// changes of its look take 180 ms.
class NeuButton : public CssNameInit, public Gtk::Button {
 public:
  NeuButton(Gtk::Widget& child, std::function<void()> onPressed, const NeuButtonStyle& style);

  // An empty action disables the button.
  void setOnPressed(std::function<void()> onPressed);
  bool enabled() const { return static_cast<bool>(_onPressed); }
  // True while the pointer holds the button down.
  bool pressed() const;

 protected:
  // For buttons whose content is one of their own members: added with setContent.
  NeuButton(std::function<void()> onPressed, const NeuButtonStyle& style);
  void setContent(Gtk::Widget& child);

  void on_clicked() override;
  void on_realize() override;

 private:
  void _updateCursor();
  void _stateChanged(Gtk::StateFlags previous);

  std::function<void()> _onPressed;
};

// A square NeuButton (radius 12, padding 10) around an icon of size 20 in `muted`, with a
// tooltip that also names the button for assistive technologies.
class NeuIconButton final : public NeuButton {
 public:
  NeuIconButton(std::string icon, std::function<void()> onPressed, const Glib::ustring& tooltip);

  void setIcon(std::string icon) { _icon.setName(std::move(icon)); }
  void setTooltip(const Glib::ustring& tooltip);
  const NeuIcon& icon() const { return _icon; }

 private:
  NeuIcon _icon;
};

}  // namespace zolvo::ui
