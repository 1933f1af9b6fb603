#pragma once

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

namespace zolvo::ui {

// The width of a screen's content: a column that holds the longest names of a usual account
// (a server with its protocol, a cascade of three hops) on one line, and stays this narrow in a
// wide window.
inline constexpr int kColumnWidth = 520;

// A vertical box that is never wider than `maxWidth` and sits centred in whatever width its
// parent gives it; narrower parents get a narrower column. Its margins lie outside that width.
class CentredColumn : public Gtk::Box {
 public:
  explicit CentredColumn(int maxWidth = kColumnWidth);

  int maxWidth() const { return _maxWidth; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  int _maxWidth;
};

// A screen's scrolling body: scrolls vertically only and fills the window with the background,
// while its content stays in a centred column. Pack the screen's parts into `column()`.
class ScrollingColumn : public Gtk::ScrolledWindow {
 public:
  explicit ScrollingColumn(int maxWidth = kColumnWidth);

  CentredColumn& column() { return _column; }

 private:
  CentredColumn _column;
};

}  // namespace zolvo::ui
