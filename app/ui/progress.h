#pragma once

#include <gtkmm/drawingarea.h>

#include "ui/css.h"
#include "ui/surface.h"

namespace zolvo::ui {

// The bar of NeuProgress: 8 high, radius 6, filled with the progress gradient over the share
// `value` (clamped to 0…1) of its width.
class NeuProgressBar final : public CssNameInit, public Gtk::DrawingArea {
 public:
  NeuProgressBar();

  void setValue(double value);
  double value() const { return _value; }
  // The bar's width within `width`.
  static double barWidth(double width, double value);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double _value = 0;
};

// A progress bar in a pressed-in track (radius 8, depth 2, padding 3).
class NeuProgress final : public NeuInset {
 public:
  explicit NeuProgress(double value = 0);

  void setValue(double value) { _bar.setValue(value); }
  double value() const { return _bar.value(); }
  const NeuProgressBar& bar() const { return _bar; }

 private:
  NeuProgressBar _bar;
};

}  // namespace zolvo::ui
