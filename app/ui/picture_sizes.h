#pragma once

// The sizes at which the kit draws its icons and flags. The build rasterises every SVG in the
// assets at each of them and each scale (tools/assets/rasterise_assets.cc), so that no SVG is
// read while the program runs; a size missing here draws nothing. Plain C++: the build tool
// includes it too.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

namespace zolvo::ui {

// Icons: buttons and field icons 18–24 pixels, the power symbol 48, the globe in place of a
// flag at each flag height.
inline constexpr int kIconSizes[] = {18, 20, 22, 24, 48};
// Flags: the home screen's server tile 18, the servers screen's cards 22.
inline constexpr int kFlagHeights[] = {18, 22};
// Pixels to a unit (window scale factors) with pictures of their own; larger ones enlarge the
// largest.
inline constexpr int kPictureScales[] = {1, 2};
inline constexpr double kFlagCornerRadius = 3;

inline double flagWidth(double height) {
  return height * 4 / 3;
}

// The widget's width for a flag: whole pixels, the flag centred in them.
inline int flagBoxWidth(double height) {
  return static_cast<int>(std::ceil(flagWidth(height)));
}

inline int pictureScale(int pixelsPerUnit) {
  return std::clamp(pixelsPerUnit, kPictureScales[0],
                    kPictureScales[std::size(kPictureScales) - 1]);
}

// "check-20@2x.png": the file of one rasterised size and scale, beside its SVG.
inline std::string pictureFile(const std::string& name, int size, int scale) {
  return name + "-" + std::to_string(size) + "@" + std::to_string(scale) + "x.png";
}

}  // namespace zolvo::ui
