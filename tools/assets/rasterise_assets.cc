// Rasterises the kit's SVG icons and flags at every size and scale the kit draws them
// (app/ui/picture_sizes.h), so that the program reads PNGs and never loads librsvg.
// usage: rasterise_assets SOURCE_ASSETS OUTPUT_ASSETS
//
// Each picture is drawn as the kit drew the SVG: an icon fills its square (the kit uses only its
// alpha, as a mask in the colour of its place); a flag sits centred in its whole-pixel box,
// clipped to rounded corners.

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "ui/picture_sizes.h"

namespace fs = std::filesystem;
using namespace zolvo::ui;

namespace {

using Painter = std::function<void(cairo_t*)>;

bool writePicture(int width, int height, int scale, const Painter& paint, const fs::path& out) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  paint(cr);
  cairo_destroy(cr);
  bool written = cairo_surface_write_to_png(surface, out.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

void roundedRectangle(cairo_t* cr, double width, double height, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, width - radius, height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Every SVG in `dir`, at each of `sizes` and each scale: false on the first failure.
bool rasterise(const fs::path& dir, const fs::path& out, const auto& sizes, bool flags) {
  fs::create_directories(out);
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".svg") continue;
    GError* error = nullptr;
    RsvgHandle* svg = rsvg_handle_new_from_file(entry.path().c_str(), &error);
    if (svg == nullptr) {
      std::fprintf(stderr, "%s: %s\n", entry.path().c_str(), error->message);
      g_error_free(error);
      return false;
    }
    for (int size : sizes) {
      const double width = flags ? flagWidth(size) : size;
      const int box = flags ? flagBoxWidth(size) : size;
      const double x = (box - width) / 2;
      Painter paint = [&](cairo_t* cr) {
        cairo_translate(cr, x, 0);
        if (flags) {
          roundedRectangle(cr, width, size, kFlagCornerRadius);
          cairo_clip(cr);
        }
        RsvgRectangle viewport{0, 0, width, static_cast<double>(size)};
        rsvg_handle_render_document(svg, cr, &viewport, nullptr);
      };
      for (int scale : kPictureScales) {
        fs::path file = out / pictureFile(entry.path().stem(), size, scale);
        if (!writePicture(box, size, scale, paint, file)) {
          std::fprintf(stderr, "cannot write %s\n", file.c_str());
          g_object_unref(svg);
          return false;
        }
      }
    }
    g_object_unref(svg);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE_ASSETS OUTPUT_ASSETS\n", argv[0]);
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path out = argv[2];
  bool done = rasterise(source / "icons", out / "icons", kIconSizes, false) &&
              rasterise(source / "flags/4x3", out / "flags/4x3", kFlagHeights, true);
  return done ? 0 : 1;
}
