#include "ui/progress.h"

#include <algorithm>
#include <cmath>

namespace zolvo::ui {

namespace {
constexpr int kBarHeight = 8;
}

NeuProgressBar::NeuProgressBar()
    : Glib::ObjectBase("NeuProgressBar"), CssNameInit("neuprogressbar") {
  set_size_request(-1, kBarHeight);
  set_hexpand(true);
}

double NeuProgressBar::barWidth(double width, double value) {
  // NaN counts as empty.
  return width * (std::isnan(value) ? 0 : std::clamp(value, 0.0, 1.0));
}

void NeuProgressBar::setValue(double value) {
  if (value == _value) return;
  _value = value;
  queue_draw();
}

bool NeuProgressBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double width = barWidth(get_allocated_width(), _value);
  if (width > 0) {
    double y = (get_allocated_height() - kBarHeight) / 2.0;
    get_style_context()->render_background(cr, 0, y, width, kBarHeight);
  }
  return true;
}

NeuProgress::NeuProgress(double value)
    : Glib::ObjectBase("NeuProgress"),
      NeuInset({.radius = 8, .depth = 2, .padding = Insets::all(3)}) {
  _bar.setValue(value);
  pack_start(_bar, true, true);
}

}  // namespace zolvo::ui
