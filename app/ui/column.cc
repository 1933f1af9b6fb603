#include "ui/column.h"

#include <algorithm>

#include <gtkmm/adjustment.h>

namespace zolvo::ui {

CentredColumn::CentredColumn(int maxWidth)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _maxWidth(maxWidth) {
  set_hexpand(true);
}

void CentredColumn::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  natural = std::max(minimum, std::min(natural, _maxWidth));
}

void CentredColumn::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                         int& natural) const {
  // Measured at the width it will take, not at the parent's.
  int minimumWidth = 0;
  int naturalWidth = 0;
  Gtk::Box::get_preferred_width_vfunc(minimumWidth, naturalWidth);
  Gtk::Box::get_preferred_height_for_width_vfunc(std::max(minimumWidth, std::min(width, _maxWidth)),
                                                 minimum, natural);
}

void CentredColumn::on_size_allocate(Gtk::Allocation& allocation) {
  int minimumWidth = 0;
  int naturalWidth = 0;
  Gtk::Box::get_preferred_width_vfunc(minimumWidth, naturalWidth);
  int width = std::max(minimumWidth, std::min(allocation.get_width(), _maxWidth));
  if (width < allocation.get_width()) {
    allocation.set_x(allocation.get_x() + (allocation.get_width() - width) / 2);
    allocation.set_width(width);
  }
  Gtk::Box::on_size_allocate(allocation);
}

ScrollingColumn::ScrollingColumn(int maxWidth) : _column(maxWidth) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_vexpand(true);
  add(_column);
  // Tab to a control below the fold scrolls it into view.
  _column.set_focus_vadjustment(get_vadjustment());
}

}  // namespace zolvo::ui
