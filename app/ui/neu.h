#pragma once

// The kit's palette and themes. Every surface has the window's colour and stands out only by a
// light shadow towards the upper left and a dark one towards the lower right.

#include <array>
#include <cstdint>
#include <string>

#include <gdkmm/rgba.h>
#include <gtkmm/widget.h>

namespace zolvo::ui {

// A colour as 32-bit ARGB, alpha first.
using Argb = std::uint32_t;
Gdk::RGBA toRgba(Argb colour);

enum class Brightness { light, dark };

struct NeuShadow {
  Argb colour;
  double dx;
  double dy;
  double blurRadius;
  bool operator==(const NeuShadow&) const = default;
};

// The six colours of one theme.
struct Neu {
  Argb background;   // window and every kit surface
  Argb lightShadow;  // highlight shadow
  Argb darkShadow;   // dark shadow
  Argb foreground;   // normal text and icons
  Argb muted;        // secondary text, hints, section labels, inactive icons
  Argb divider;      // dividers, the track of switches that are off

  static const Neu& light();
  static const Neu& dark();
  // The palette of the theme in force where `widget` is. Throws std::logic_error when the kit
  // is not installed: every view lives under one of its themes.
  static const Neu& of(const Gtk::Widget& widget);

  // The outer shadows of a raised surface: the highlight up-left, then the dark one down-right.
  std::array<NeuShadow, 2> raised(double depth) const;

  bool operator==(const Neu&) const = default;
};

inline constexpr Argb accentColor = 0xFFD7322E;

// The kit's two gradients: accent (orange at the top-left corner to the accent red at the
// bottom-right corner) and progress (orange at the left edge to purple at the right edge).
enum class NeuGradient { accent, progress };
struct GradientStops {
  Argb start;
  Argb end;
};
GradientStops gradientStops(NeuGradient gradient);
// The CSS class that fills a kit surface with `gradient`.
const char* gradientClass(NeuGradient gradient);

// A theme made by buildTheme: its palette, and the CSS colour definitions through which the
// stylesheet paints with it.
struct NeuTheme {
  Brightness brightness;
  Neu palette;

  std::string colourDefinitions() const;
  bool operator==(const NeuTheme&) const = default;
};

NeuTheme buildTheme(Brightness brightness);

}  // namespace zolvo::ui
