#include "ui/password_shapes.h"

#include <algorithm>
#include <cmath>

#include <pango/pango.h>

namespace zolvo::ui {

namespace {

constexpr double kCentre = kShapeCell / 2;
constexpr int kMaxSlots = 1048576;
// Measures of the shapes, as fractions of the cell.
constexpr double kOutline = 0.18 * kShapeCell;
constexpr double kPolygonRadius = 0.44 * kShapeCell;
constexpr double kStarInner = 0.36 * kShapeCell;
constexpr double kLeafRadius = 0.3 * kShapeCell;
// The caret bar: 1.6 wide, 21 high, 1.5 left of the next cell and 2 above it.
constexpr double kCaretWidth = 1.6;
constexpr double kCaretHeight = 21;
constexpr double kCaretLeft = 1.5;
constexpr double kCaretTop = 2;

void polygonPath(const Cairo::RefPtr<Cairo::Context>& cr, const std::vector<Point>& points) {
  cr->move_to(points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i) cr->line_to(points[i].x, points[i].y);
  cr->close_path();
}

// Filled, then outlined with round joins: the outline rounds the corners.
void roundedPolygon(const Cairo::RefPtr<Cairo::Context>& cr, const std::vector<Point>& points) {
  polygonPath(cr, points);
  cr->fill_preserve();
  cr->set_line_width(kOutline);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  cr->stroke();
}

void disc(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double radius) {
  cr->begin_new_sub_path();
  cr->arc(x, y, radius, 0, 2 * M_PI);
}

void fourLeaf(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double near = kLeafRadius;
  const double far = kShapeCell - kLeafRadius;
  for (double x : {near, far}) {
    for (double y : {near, far}) disc(cr, x, y, kLeafRadius);
  }
  cr->rectangle(near, near, far - near, far - near);
  cr->fill();
}

void bar(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double top = 0.2 * kShapeCell;
  const double bottom = 0.8 * kShapeCell;
  const double r = 0.3 * kShapeCell;
  cr->begin_new_sub_path();
  cr->arc(kShapeCell - r, top + r, r, -M_PI / 2, 0);
  cr->arc(kShapeCell - r, bottom - r, r, 0, M_PI / 2);
  cr->arc(r, bottom - r, r, M_PI / 2, M_PI);
  cr->arc(r, top + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
  cr->fill();
}

}  // namespace

int graphemeCount(const Glib::ustring& text) {
  int characters = static_cast<int>(text.length());
  if (characters == 0) return 0;
  std::vector<PangoLogAttr> attributes(characters + 1);
  pango_get_log_attrs(text.c_str(), static_cast<int>(text.bytes()), -1,
                      pango_language_get_default(), attributes.data(), characters + 1);
  // Each cursor position after the start closes one cluster.
  return static_cast<int>(
      std::count_if(attributes.begin() + 1, attributes.end(),
                    [](const PangoLogAttr& a) { return a.is_cursor_position; }));
}

ShapesLayout ShapesLayout::of(int count, double width, double height) {
  double fitting = std::floor((width - 6) / kShapeStep);
  int slots = static_cast<int>(std::clamp(fitting, 1.0, static_cast<double>(kMaxSlots)));
  int first = count > slots ? count - slots : 0;
  return {slots, first, (height - kShapeCell) / 2, kShapeStep * (count - first)};
}

std::vector<Point> regularPolygon(int n, double radius, double start, double inner) {
  int m = inner > 0 ? 2 * n : n;
  std::vector<Point> points;
  points.reserve(m);
  for (int k = 0; k < m; ++k) {
    double angle = start + k * 2 * M_PI / m;
    double distance = inner > 0 && k % 2 == 1 ? inner : radius;
    points.push_back({kCentre + std::cos(angle) * distance, kCentre + std::sin(angle) * distance});
  }
  return points;
}

void drawShape(const Cairo::RefPtr<Cairo::Context>& cr, int kind, double x, double y) {
  cr->save();
  cr->translate(x, y);
  switch (kind) {
    case 0:
      fourLeaf(cr);
      break;
    case 1:
      roundedPolygon(cr, {{0.5 * kShapeCell, 0.12 * kShapeCell},
                          {0.92 * kShapeCell, 0.86 * kShapeCell},
                          {0.08 * kShapeCell, 0.86 * kShapeCell}});
      break;
    case 2:
      disc(cr, kCentre, kCentre, kCentre);
      cr->fill();
      break;
    case 3:
      roundedPolygon(cr, regularPolygon(12, kPolygonRadius, -M_PI / 2, kStarInner));
      break;
    case 4:
      roundedPolygon(cr, regularPolygon(8, kPolygonRadius, -M_PI / 2));
      break;
    case 5:
      bar(cr);
      break;
    default:
      roundedPolygon(cr, regularPolygon(5, kPolygonRadius, -M_PI / 2));
      break;
  }
  cr->restore();
}

void ShapesPainter::paint(const Cairo::RefPtr<Cairo::Context>& cr, double width,
                          double height) const {
  ShapesLayout layout = ShapesLayout::of(count, width, height);
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  for (int i = layout.first; i < count; ++i) {
    drawShape(cr, i % kShapeKinds, kShapeStep * (i - layout.first), layout.y);
  }
  if (caret) {
    cr->rectangle(layout.caretX - kCaretLeft, layout.y - kCaretTop, kCaretWidth, kCaretHeight);
    cr->fill();
  }
}

bool ShapesPainter::shouldRepaint(const ShapesPainter& old) const {
  return count != old.count || colour != old.colour || caret != old.caret;
}

}  // namespace zolvo::ui
