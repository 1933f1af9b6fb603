#pragma once

#include <memory>

#include <glibmm/ustring.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>

#include "ui/connections.h"
#include "ui/icon.h"
#include "ui/surface.h"

namespace zolvo::ui {

// One toast: a check mark on an accent disc and the message, on a raised surface.
class NeuToast final : public Gtk::Revealer {
 public:
  explicit NeuToast(const Glib::ustring& message);

  Glib::ustring message() const { return _text.get_text(); }
  sigc::signal<void()>& signalSwipedUp() { return _swipedUp; }

 private:
  Gtk::Box _margin;
  NeuBox _surface;
  Gtk::Box _row;
  NeuBox _badge;
  NeuIcon _check;
  Gtk::Label _text;
  Glib::RefPtr<Gtk::GestureDrag> _drag;
  sigc::signal<void()> _swipedUp;
};

// The layer over the application's view on which toasts float, near the top of the window.
class NeuToastHost final : public Gtk::Overlay {
 public:
  NeuToastHost();

  // Replaces the toast on screen, if any, at once by one with `message` for 3 seconds.
  void show(const Glib::ustring& message);
  // The toast on screen, or nullptr.
  const NeuToast* toast() const { return _toast.get(); }

 private:
  bool _position(Gtk::Widget* child, Gdk::Rectangle& allocation);
  void _dismiss();
  void _remove(std::unique_ptr<NeuToast>& toast);

  std::unique_ptr<NeuToast> _toast;
  // A dismissed toast while it fades out.
  std::unique_ptr<NeuToast> _leaving;
  ScopedConnection _timer;
  ScopedConnection _fade;
};

// Shows a toast on the NeuToastHost that holds `context`.
void showNeuToast(Gtk::Widget& context, const Glib::ustring& message);

}  // namespace zolvo::ui
