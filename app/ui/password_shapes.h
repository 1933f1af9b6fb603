#pragma once

// The picture of a hidden password: one small shape per typed character, in a fixed cycle of
// seven, and a caret bar after the last one.

#include <vector>

#include <cairomm/context.h>
#include <gdkmm/rgba.h>
#include <glibmm/ustring.h>

namespace zolvo::ui {

// User-perceived characters (grapheme clusters) of `text`.
int graphemeCount(const Glib::ustring& text);

// Shapes are 17 × 17 cells, one every 22 pixels.
inline constexpr double kShapeCell = 17;
inline constexpr double kShapeStep = 22;
inline constexpr int kShapeKinds = 7;

// Where the shapes of `count` characters go in an area `width` × `height`.
struct ShapesLayout {
  int slots;      // cells that fit: at least 1
  int first;      // index of the first character shown: only the last `slots` are
  double y;       // top of the cells
  double caretX;  // left edge of the caret cell, after the last shape drawn

  static ShapesLayout of(int count, double width, double height);
};

// Corner points of a regular polygon around the cell's centre; with `inner` > 0, every odd
// point lies at distance `inner` (a star of `n` points and 2n corners).
struct Point {
  double x;
  double y;
};
std::vector<Point> regularPolygon(int n, double radius, double start, double inner = 0);

// Fills shape number `kind` (0…6) in the cell whose top-left corner is (x, y), in the current
// source.
void drawShape(const Cairo::RefPtr<Cairo::Context>& cr, int kind, double x, double y);

struct ShapesPainter {
  int count = 0;
  Gdk::RGBA colour;
  bool caret = false;

  void paint(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height) const;
  // A new painter repaints only when what it draws differs from the old one's.
  bool shouldRepaint(const ShapesPainter& old) const;
};

}  // namespace zolvo::ui
