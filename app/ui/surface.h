#pragma once

// Raised (NeuBox) and pressed-in (NeuInset) surfaces. Both are filled with the palette's
// background and hold their child inside the padding; GTK draws them from CSS.

#include <optional>

#include <gtkmm/box.h>

#include "ui/css.h"
#include "ui/neu.h"

namespace zolvo::ui {

enum class NeuShape { rectangle, circle };

struct NeuBoxStyle {
  double radius = 0;
  double depth = 0;
  Insets padding;
  NeuShape shape = NeuShape::rectangle;  // a circle ignores radius
  std::optional<NeuGradient> gradient;   // fills instead of the background
  bool operator==(const NeuBoxStyle&) const = default;
};

// A raised surface casting Neu.raised(depth) (no shadow at depth 0). A change of style between
// two settings is animated over 180 ms.
class NeuBox final : public CssNameInit, public Gtk::Box {
 public:
  explicit NeuBox(const NeuBoxStyle& style = {});
  NeuBox(Gtk::Widget& child, const NeuBoxStyle& style);

  void setStyle(const NeuBoxStyle& style);
  const NeuBoxStyle& style() const { return _style; }

 private:
  NeuBoxStyle _style;
};

struct NeuInsetStyle {
  double radius = 0;
  double depth = 0;
  Insets padding;
  bool circle = false;  // radius = half the shorter side
  bool operator==(const NeuInsetStyle&) const = default;
};

// A pressed-in surface: the dark shadow along the upper and left inner edges, the highlight
// along the lower and right ones. Kit elements built on it derive from it.
class NeuInset : public CssNameInit, public Gtk::Box {
 public:
  explicit NeuInset(const NeuInsetStyle& style = {});
  NeuInset(Gtk::Widget& child, const NeuInsetStyle& style);

  void setStyle(const NeuInsetStyle& style);
  const NeuInsetStyle& style() const { return _style; }

 private:
  NeuInsetStyle _style;
};

}  // namespace zolvo::ui
