#include "ui/neu.h"

#include <cstdio>
#include <stdexcept>

#include "ui/theme.h"

namespace zolvo::ui {

namespace {

constexpr Neu kLight{
    .background = 0xFFEFF2F9,
    .lightShadow = 0xFFFAFBFF,
    .darkShadow = 0x3B161B1D,
    .foreground = 0xFF4A5864,
    .muted = 0xFF8C9AA6,
    .divider = 0xFFE4EBF1,
};

constexpr Neu kDark{
    .background = 0xFF262B33,
    .lightShadow = 0xFF323944,
    .darkShadow = 0xFF16191E,
    .foreground = 0xFFDDE3EA,
    .muted = 0xFF8792A0,
    .divider = 0xFF30363F,
};

std::string cssColour(Argb colour) {
  unsigned alpha = colour >> 24;
  char text[48];
  // Integers only, so that the locale's decimal separator never reaches the CSS.
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%u.%03u)", (colour >> 16) & 0xFF,
                (colour >> 8) & 0xFF, colour & 0xFF, alpha / 255,
                ((alpha % 255) * 1000 + 127) / 255);
  return text;
}

}  // namespace

Gdk::RGBA toRgba(Argb colour) {
  Gdk::RGBA rgba;
  rgba.set_rgba(((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                (colour & 0xFF) / 255.0, (colour >> 24) / 255.0);
  return rgba;
}

const Neu& Neu::light() {
  return kLight;
}

const Neu& Neu::dark() {
  return kDark;
}

const Neu& Neu::of(const Gtk::Widget& widget) {
  NeuThemes* themes = NeuThemes::installed();
  if (themes == nullptr || !widget.get_screen()) {
    throw std::logic_error("Neu.of: the kit's themes are not installed");
  }
  return themes->current().palette;
}

std::array<NeuShadow, 2> Neu::raised(double depth) const {
  return {NeuShadow{lightShadow, -depth, -depth, 2 * depth},
          NeuShadow{darkShadow, depth, depth, 2 * depth}};
}

GradientStops gradientStops(NeuGradient gradient) {
  switch (gradient) {
    case NeuGradient::accent:
      return {0xFFF7931E, accentColor};
    case NeuGradient::progress:
      return {0xFFF7931E, 0xFF7B4DDB};
  }
  throw std::invalid_argument("unknown gradient");
}

const char* gradientClass(NeuGradient gradient) {
  return gradient == NeuGradient::accent ? "accent-gradient" : "progress-gradient";
}

std::string NeuTheme::colourDefinitions() const {
  const std::pair<const char*, Argb> colours[] = {
      {"neu_background", palette.background},
      {"neu_light_shadow", palette.lightShadow},
      {"neu_dark_shadow", palette.darkShadow},
      {"neu_foreground", palette.foreground},
      {"neu_muted", palette.muted},
      {"neu_divider", palette.divider},
      // GTK draws the hints of its text entries in this colour.
      {"placeholder_text_color", palette.muted},
  };
  std::string css;
  for (const auto& [name, colour] : colours) {
    css += "@define-color " + std::string(name) + " " + cssColour(colour) + ";\n";
  }
  return css;
}

NeuTheme buildTheme(Brightness brightness) {
  return {brightness, brightness == Brightness::light ? kLight : kDark};
}

}  // namespace zolvo::ui
