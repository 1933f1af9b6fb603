#pragma once

#include <gtkmm/drawingarea.h>

#include "ui/css.h"

namespace zolvo::ui {

// A busy indicator: an accent arc of `stroke` width in a `size` square that grows, shrinks and
// turns for as long as it is mapped.
class NeuSpinner final : public CssNameInit, public Gtk::DrawingArea {
 public:
  NeuSpinner(double size, double stroke);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  double _size;
  double _stroke;
  guint _tick = 0;
};

}  // namespace zolvo::ui
