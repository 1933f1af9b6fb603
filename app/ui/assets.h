#pragma once

#include <string>

#include <cairo.h>

namespace zolvo::ui {

// The file of an asset by its asset path ("assets/icon/icon.png", "assets/icons/check-20@1x.png"):
// the bundle keeps them in "data/resources" beside the program.
std::string assetPath(const std::string& relative);

// The picture of a PNG asset, or nullptr when it is missing or unreadable. Each picture is read
// once and kept for the life of the process.
cairo_surface_t* pngAsset(const std::string& relative);

// The rasterised picture `name` ("icons/check", "flags/4x3/de") at `size` for `pixelsPerUnit`
// device pixels to a unit (the window's scale), its device scale set so that it paints at
// `size`; nullptr when there is none.
cairo_surface_t* pictureAsset(const std::string& name, double size, int pixelsPerUnit);

// The device pixels to one unit where `cr` draws now: 2 in a window of scale 2.
int pixelsPerUnit(cairo_t* cr);

}  // namespace zolvo::ui
