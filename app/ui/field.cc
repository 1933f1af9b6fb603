#include "ui/field.h"

#include <algorithm>
#include <cmath>

namespace zolvo::ui {

namespace {

NeuInsetStyle frameStyle(const NeuFieldOptions& options) {
  if (options.password) {
    return {.radius = 28, .depth = 4, .padding = {20, 2, 6, 2}};
  }
  bool area = options.maxLines >= 2;
  return {
      .radius = area ? 18.0 : 28.0, .depth = 4, .padding = Insets::symmetric(20, area ? 10 : 2)};
}

// Keyboard focus rings the frame in the accent colour, over the frame's own inner shadows.
std::string focusRule(const Gtk::Widget& frame, double depth) {
  return cssNodeName(frame) + ".focused { box-shadow: " + css::insetShadow(depth) +
         ", 0 0 0 2px @neu_focus; }\n";
}

}  // namespace

NeuField::NeuField(const NeuFieldOptions& options)
    : Glib::ObjectBase("NeuField"),
      NeuInset(frameStyle(options)),
      _options(options),
      _row(Gtk::ORIENTATION_HORIZONTAL) {
  get_style_context()->add_class("neufield");
  pack_start(_row, true, true);
  if (options.password) {
    _password = std::make_unique<PasswordInput>(PasswordInputOptions{
        .hint = options.hint,
        .icon = options.icon,
        .onSubmitted = options.onSubmitted,
        .enabled = options.enabled,
    });
    _handlers.add(_password->entry().signal_changed().connect([this] { _changed.emit(); }));
    _row.pack_start(*_password, true, true);
  } else {
    if (!options.icon.empty()) {
      _icon.emplace(options.icon, 18);
      _icon->get_style_context()->add_class("muted");
      _icon->set_margin_end(16);
      _icon->set_valign(options.maxLines >= 2 ? Gtk::ALIGN_START : Gtk::ALIGN_CENTER);
      _row.pack_start(*_icon, false, false);
    }
    if (options.maxLines >= 2) {
      _buildArea(options, _row);
    } else {
      _buildLine(options, _row);
    }
  }
  setLocalStyle(*this, "focus", "", focusRule(*this, style().depth));
  Gtk::Widget* editor = _view ? static_cast<Gtk::Widget*>(_view.get()) : entry();
  _handlers.add(editor->property_has_focus().signal_changed().connect([this, editor] {
    if (editor->has_focus()) {
      get_style_context()->add_class("focused");
    } else {
      get_style_context()->remove_class("focused");
    }
  }));
  show_all_children();
  if (_area) _area->hint.set_visible(text().empty());
}

void NeuField::_buildLine(const NeuFieldOptions& options, Gtk::Box& row) {
  _line = std::make_unique<Line>(options.hint);
  Gtk::Entry& entry = _line->entry;
  entry.set_width_chars(1);
  entry.set_hexpand(true);
  entry.set_sensitive(options.enabled);
  // No autocorrection; suggestions stay on.
  entry.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_WORD_COMPLETION);
  if (options.monospace) {
    entry.get_style_context()->add_class("monospace");
    _line->hint.get_style_context()->add_class("monospace");
  }
  _handlers.add(entry.signal_changed().connect([this] { _changed.emit(); }));
  _handlers.add(entry.signal_activate().connect([this] {
    if (_options.onSubmitted) _options.onSubmitted(_line->entry.get_text());
  }));
  _line->overlay.add(entry);
  _line->hint.follow(entry);
  _line->overlay.add_overlay(_line->hint);
  _line->overlay.set_overlay_pass_through(_line->hint, true);
  row.pack_start(_line->overlay, true, true);
}

void NeuField::_buildArea(const NeuFieldOptions& options, Gtk::Box& row) {
  _area = std::make_unique<Area>();
  _view = std::make_unique<Gtk::TextView>();
  _view->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  // Tab moves on to the next control, as in every other field.
  _view->set_accepts_tab(false);
  _view->set_hexpand(true);
  _view->set_sensitive(options.enabled);
  _view->set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_WORD_COMPLETION);
  if (options.monospace) _view->get_style_context()->add_class("monospace");
  _handlers.add(_view->get_buffer()->signal_changed().connect([this] {
    _area->hint.set_visible(text().empty());
    _changed.emit();
  }));
  _handlers.add(_view->signal_style_updated().connect(sigc::mem_fun(*this, &NeuField::_fitLines)));

  _area->scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _area->scroller.set_propagate_natural_height(true);
  _area->scroller.add(*_view);
  _area->hint.set_text(options.hint);
  _area->hint.get_style_context()->add_class("muted");
  if (options.monospace) _area->hint.get_style_context()->add_class("monospace");
  _area->hint.set_halign(Gtk::ALIGN_START);
  _area->hint.set_valign(Gtk::ALIGN_START);
  _area->hint.set_xalign(0);
  _area->overlay.add(_area->scroller);
  _area->overlay.add_overlay(_area->hint);
  _area->overlay.set_overlay_pass_through(_area->hint, true);
  row.pack_start(_area->overlay, true, true);
  _fitLines();
}

// At least minLines and at most maxLines lines show; more scroll.
void NeuField::_fitLines() {
  auto pango = _view->get_pango_context();
  auto metrics = pango->get_metrics(pango->get_font_description());
  double line = static_cast<double>(metrics.get_ascent() + metrics.get_descent()) / PANGO_SCALE;
  int minimum = static_cast<int>(std::ceil(line * std::max(1, _options.minLines)));
  int maximum = static_cast<int>(std::ceil(line * std::max(_options.minLines, _options.maxLines)));
  _area->scroller.set_min_content_height(minimum);
  _area->scroller.set_max_content_height(maximum);
}

Gtk::Entry* NeuField::entry() {
  if (_password) return &_password->entry();
  return _line ? &_line->entry : nullptr;
}

Glib::ustring NeuField::text() const {
  if (_view) return _view->get_buffer()->get_text();
  if (_password) return _password->entry().get_text();
  return _line->entry.get_text();
}

void NeuField::setText(const Glib::ustring& text) {
  if (_view) {
    _view->get_buffer()->set_text(text);
  } else {
    entry()->set_text(text);
  }
}

void NeuField::setEnabled(bool enabled) {
  if (_view) {
    _view->set_sensitive(enabled);
  } else {
    entry()->set_sensitive(enabled);
  }
}

}  // namespace zolvo::ui
