#include "ui/spinner.h"

#include <cmath>

#include <gdkmm/general.h>

namespace zolvo::ui {

namespace {

constexpr double kTurnUs = 1'400'000;   // one turn of the whole arc
constexpr double kCycleUs = 1'333'000;  // the arc grows and shrinks again
constexpr double kShortest = 0.05;      // of a full circle
constexpr double kLongest = 0.75;

double easeInOut(double t) {
  return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
}

}  // namespace

NeuSpinner::NeuSpinner(double size, double stroke)
    : Glib::ObjectBase("NeuSpinner"), CssNameInit("neuspinner"), _size(size), _stroke(stroke) {
  int pixels = static_cast<int>(std::ceil(size));
  set_size_request(pixels, pixels);
  // No window of its own, which would cover the input of a button around it.
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  get_style_context()->add_class("accent-text");
}

void NeuSpinner::on_map() {
  Gtk::DrawingArea::on_map();
  _tick = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    queue_draw();
    return true;
  });
}

void NeuSpinner::on_unmap() {
  remove_tick_callback(_tick);
  Gtk::DrawingArea::on_unmap();
}

bool NeuSpinner::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double now = static_cast<double>(g_get_monotonic_time());
  // The head leads in the first half of a cycle, the tail catches up in the second.
  double phase = std::fmod(now, kCycleUs) / kCycleUs;
  double cycles = std::floor(now / kCycleUs);
  double grow = phase < 0.5 ? easeInOut(phase * 2) : 1.0;
  double shrink = phase < 0.5 ? 0.0 : easeInOut(phase * 2 - 1);
  double span = kLongest - kShortest;
  double tail = std::fmod(cycles * span, 1.0) + shrink * span;
  double head = tail + kShortest + (grow - shrink) * span;
  double turn = std::fmod(now, kTurnUs) / kTurnUs;
  double x = get_allocated_width() / 2.0;
  double y = get_allocated_height() / 2.0;
  double radius = (_size - _stroke) / 2;
  Gdk::Cairo::set_source_rgba(cr, get_style_context()->get_color(get_state_flags()));
  cr->set_line_width(_stroke);
  cr->set_line_cap(Cairo::LINE_CAP_BUTT);
  cr->arc(x, y, radius, 2 * M_PI * (turn + tail) - M_PI / 2, 2 * M_PI * (turn + head) - M_PI / 2);
  cr->stroke();
  return true;
}

}  // namespace zolvo::ui
