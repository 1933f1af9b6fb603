#include "ui/toast.h"

#include <glibmm/main.h>

namespace zolvo::ui {

namespace {

constexpr unsigned kShownMs = 3000;
constexpr unsigned kFadeMs = 200;
// Edges of the toast: 16 from the window's sides, its bottom 200 below the window's top.
constexpr int kSideMargin = 16;
constexpr int kBottomFromTop = 200;
// How far up the toast must be dragged to go.
constexpr double kSwipeDistance = 24;
// Transparent room around the toast's margin: GTK clips an overlay to its allocation, and the
// surface's shadow reaches beyond the margin.
constexpr int kShadowRoom = 28;

}  // namespace

NeuToast::NeuToast(const Glib::ustring& message)
    : _surface({.radius = 22, .depth = 6, .padding = {14, 12, 18, 12}}),
      _row(Gtk::ORIENTATION_HORIZONTAL, 14),
      _badge({.shape = NeuShape::circle, .gradient = NeuGradient::accent}),
      _check("check", 20),
      _text(message),
      _drag(Gtk::GestureDrag::create(*this)) {
  set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_CROSSFADE);
  set_transition_duration(kFadeMs);
  _margin.set_border_width(8 + kShadowRoom);
  _badge.set_size_request(34, 34);
  _badge.set_halign(Gtk::ALIGN_START);
  _badge.set_valign(Gtk::ALIGN_CENTER);
  _check.get_style_context()->add_class("on-accent");
  _badge.pack_start(_check, true, true);
  _text.get_style_context()->add_class("neu-toast-text");
  _text.set_xalign(0);
  _text.set_line_wrap(true);
  _text.set_hexpand(true);
  _row.pack_start(_badge, false, false);
  _row.pack_start(_text, true, true);
  _surface.pack_start(_row, true, true);
  _margin.pack_start(_surface, true, true);
  add(_margin);
  _drag->signal_drag_end().connect([this](double, double dy) {
    if (dy <= -kSwipeDistance) _swipedUp.emit();
  });
  show_all();
}

NeuToastHost::NeuToastHost() {
  signal_get_child_position().connect(sigc::mem_fun(*this, &NeuToastHost::_position), false);
}

void NeuToastHost::show(const Glib::ustring& message) {
  _remove(_toast);
  _remove(_leaving);
  _toast = std::make_unique<NeuToast>(message);
  _toast->signalSwipedUp().connect(sigc::mem_fun(*this, &NeuToastHost::_dismiss));
  add_overlay(*_toast);
  _toast->set_reveal_child(true);
  _timer.disconnect();
  _timer = Glib::signal_timeout().connect(
      [this] {
        _dismiss();
        return false;
      },
      kShownMs);
}

void NeuToastHost::_dismiss() {
  if (!_toast) return;
  _timer.disconnect();
  _remove(_leaving);
  _leaving = std::move(_toast);
  _leaving->set_reveal_child(false);
  _fade = Glib::signal_timeout().connect(
      [this] {
        _remove(_leaving);
        return false;
      },
      kFadeMs);
}

void NeuToastHost::_remove(std::unique_ptr<NeuToast>& toast) {
  if (!toast) return;
  if (&toast == &_leaving) _fade.disconnect();
  Gtk::Container::remove(*toast);
  toast.reset();
}

bool NeuToastHost::_position(Gtk::Widget* child, Gdk::Rectangle& allocation) {
  int width = std::max(0, get_allocated_width() - 2 * kSideMargin) + 2 * kShadowRoom;
  int minimum = 0;
  int natural = 0;
  child->get_preferred_height_for_width(width, minimum, natural);
  allocation = Gdk::Rectangle(kSideMargin - kShadowRoom, kBottomFromTop + kShadowRoom - natural,
                              width, natural);
  return true;
}

void showNeuToast(Gtk::Widget& context, const Glib::ustring& message) {
  for (Gtk::Widget* widget = &context; widget != nullptr; widget = widget->get_parent()) {
    if (auto* host = dynamic_cast<NeuToastHost*>(widget)) {
      host->show(message);
      return;
    }
  }
  g_warning("showNeuToast: no toast host above the widget");
}

}  // namespace zolvo::ui
