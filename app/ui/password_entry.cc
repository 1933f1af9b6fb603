#include "ui/password_entry.h"

#include <cmath>

#include <atkmm/object.h>
#include <glibmm/main.h>

namespace zolvo::ui {

namespace {

// The caret shows for the first 55 % of every blink second.
constexpr double kCaretShare = 0.55;
constexpr gint64 kBlinkUs = 1000000;

const char* const kShowTooltip = "Показать пароль";
const char* const kHideTooltip = "Скрыть пароль";

}  // namespace

void ShapesOverlay::setPainter(const ShapesPainter& painter) {
  bool repaint = painter.shouldRepaint(_painter);
  _painter = painter;
  if (repaint) queue_draw();
}

bool ShapesOverlay::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  _painter.paint(cr, get_allocated_width(), get_allocated_height());
  return true;
}

double PasswordInput::Blink::value() const {
  return static_cast<double>((g_get_monotonic_time() - startUs) % kBlinkUs) / kBlinkUs;
}

PasswordInput::PasswordInput(const PasswordInputOptions& options)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      _hint(options.hint),
      _eye("visibility_off", 20),
      _purpose(options.hint) {
  if (!options.icon.empty()) {
    _icon.emplace(options.icon, 18);
    _icon->get_style_context()->add_class("muted");
    _icon->set_margin_end(16);
    pack_start(*_icon, false, false);
  }

  _entry.set_width_chars(1);
  _entry.set_hexpand(true);
  _entry.set_sensitive(options.enabled);
  _entry.property_caps_lock_warning() = false;
  _handlers.add(_entry.signal_changed().connect(sigc::mem_fun(*this, &PasswordInput::_changed)));
  _handlers.add(_entry.property_has_focus().signal_changed().connect(
      sigc::mem_fun(*this, &PasswordInput::_changed)));
  _handlers.add(_entry.signal_activate().connect([this, onSubmitted = options.onSubmitted] {
    if (onSubmitted) onSubmitted(_entry.get_text());
  }));

  // The shapes take their colour from their own style, which follows every theme change.
  _handlers.add(
      _shapes.signal_style_updated().connect(sigc::mem_fun(*this, &PasswordInput::_changed)));
  _area.add(_entry);
  _hint.follow(_entry);
  _area.add_overlay(_hint);
  _area.set_overlay_pass_through(_hint, true);
  _area.add_overlay(_shapes);
  _area.set_overlay_pass_through(_shapes, true);
  pack_start(_area, true, true);

  _toggle.get_style_context()->add_class("neu-flat");
  _toggle.get_style_context()->add_class("icon");
  _toggle.set_focus_on_click(false);
  _toggle.set_valign(Gtk::ALIGN_CENTER);
  _eye.get_style_context()->add_class("muted");
  _toggle.add(_eye);
  _toggle.signal_clicked().connect(sigc::mem_fun(*this, &PasswordInput::toggleVisible));
  pack_start(_toggle, false, false);

  // Hidden at first: the same path as every later flip.
  _visible = true;
  toggleVisible();
  show_all_children();
  _changed();
}

void PasswordInput::toggleVisible() {
  _visible = !_visible;
  _entry.set_visibility(_visible);
  auto context = _entry.get_style_context();
  if (_visible) {
    context->remove_class("pw-hidden");
    _entry.set_input_purpose(Gtk::INPUT_PURPOSE_FREE_FORM);
  } else {
    context->add_class("pw-hidden");
    _entry.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  }
  // No autocorrection and no suggestions in either mode.
  _entry.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
  _eye.setName(_visible ? "visibility" : "visibility_off");
  const char* tooltip = _visible ? kHideTooltip : kShowTooltip;
  _toggle.set_tooltip_text(tooltip);
  _toggle.get_accessible()->set_name(_purpose.empty() ? Glib::ustring(tooltip)
                                                      : tooltip + (": " + _purpose));
  _changed();
}

void PasswordInput::_changed() {
  int count = graphemeCount(_entry.get_text());
  bool needed = !_visible && count > 0;
  _shapes.set_visible(needed);
  if (!needed) {
    _blinkTimer.disconnect();
    return;
  }
  if (!_blink) _blink = Blink{g_get_monotonic_time()};
  bool focused = _entry.has_focus();
  _shapes.setPainter({
      .count = count,
      .colour = _shapes.get_style_context()->get_color(_shapes.get_state_flags()),
      .caret = focused && _blink->value() < kCaretShare,
  });
  if (focused) {
    _scheduleBlink();
  } else {
    _blinkTimer.disconnect();
  }
}

void PasswordInput::_scheduleBlink() {
  // Wakes at the next switch of the caret instead of at every frame.
  double value = _blink->value();
  double next = value < kCaretShare ? kCaretShare : 1.0;
  auto delayMs = static_cast<unsigned>(std::ceil((next - value) * 1000)) + 1;
  _blinkTimer.disconnect();
  _blinkTimer = Glib::signal_timeout().connect(
      [this] {
        _changed();
        return false;
      },
      delayMs);
}

}  // namespace zolvo::ui
