#pragma once

#include <string>

#include <librsvg/rsvg.h>

namespace zolvo::ui {

// The file of an asset by its asset path ("assets/icon/icon.png", "assets/icons/check.svg"):
// the bundle keeps them in "data/resources" beside the program.
std::string assetPath(const std::string& relative);

// The parsed SVG picture of an asset, or nullptr when it is missing or unreadable. Each picture
// is read once and kept for the life of the process.
RsvgHandle* svgAsset(const std::string& relative);

}  // namespace zolvo::ui
