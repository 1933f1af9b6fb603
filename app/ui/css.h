#pragma once

// The kit's CSS plumbing: custom node names for its widgets, and the per-element styles that
// carry an element's sizes, radii and depths. Colours never appear here: shadows name the
// palette's colours (@neu_light_shadow, …), which the theme in force defines.

#include <string>
#include <string_view>

#include <glibmm/extraclassinit.h>
#include <gtkmm/widget.h>

namespace zolvo::ui {

// Lengths in logical pixels for the four sides.
struct Insets {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  static constexpr Insets all(double v) { return {v, v, v, v}; }
  static constexpr Insets symmetric(double horizontal, double vertical) {
    return {horizontal, vertical, horizontal, vertical};
  }
  bool operator==(const Insets&) const = default;
};

// Base of a kit widget class that gives the class its own CSS node name, so that the desktop's
// theme styles none of it. The widget class must name its type with Glib::ObjectBase first.
class CssNameInit : public Glib::ExtraClassInit {
 protected:
  explicit CssNameInit(const char* cssName);
};

namespace css {

// A length for CSS, locale-independent: "12px", "14.547px".
std::string px(double value);
std::string insets(const Insets& insets);

// The blur length of a CSS shadow for a blur radius r: GTK blurs with σ = length / 2, and a
// blur radius r stands for σ = 0.57735 r + 0.5.
double blurLength(double blurRadius);

// The two outer shadows of a raised surface of `depth`, or "none" for depth 0.
std::string raisedShadow(double depth);
// The two inner shadows of a pressed-in surface of `depth` (Gaussian σ = depth), or "none".
std::string insetShadow(double depth);

// Radius that GTK clamps to half the shorter side: the shape of a circle or a pill.
inline constexpr double kRound = 9999;

}  // namespace css

// Gives `widget` the declarations `css` for its own node (and `rules` verbatim, for its
// states), in the slot `slot`: a later call with the same slot replaces the earlier one. Each
// distinct text is parsed once and shared between widgets.
void setLocalStyle(Gtk::Widget& widget, std::string_view slot, const std::string& declarations,
                   const std::string& stateRules = {});

// The CSS node name of `widget`'s class ("neubox", "label", …).
std::string cssNodeName(const Gtk::Widget& widget);

// Font settings that vary per use; they are inherited by the widget's descendants.
struct TextStyle {
  double size = 0;            // logical pixels; 0 keeps the inherited size
  int weight = 0;             // CSS weight; 0 keeps the inherited weight
  double letterSpacing = -1;  // pixels; negative keeps the inherited spacing
  bool monospace = false;
};
void setTextStyle(Gtk::Widget& widget, const TextStyle& style);

// A label that has never been allocated measures its height on its own layout set to its
// natural width, and Pango 1.50 breaks letter-spaced text at exactly that width (it counts the
// spacing after the last letter, which the width leaves out): such a label measures two lines
// tall until it is measured again. Every screen calls this for its tree: once it has been
// allocated, the whole tree is measured again, with its labels' own widths.
void measureAgainOnceAllocated(Gtk::Widget& root);

}  // namespace zolvo::ui
