#include "ui/assets.h"

#include <cmath>
#include <map>

#include "async/file.h"
#include "ui/picture_sizes.h"

namespace zolvo::ui {

std::string assetPath(const std::string& relative) {
  return async::executableDir() + "/data/resources/" + relative;
}

cairo_surface_t* pngAsset(const std::string& relative) {
  static auto* pictures = new std::map<std::string, cairo_surface_t*>();
  auto found = pictures->find(relative);
  if (found != pictures->end()) return found->second;
  cairo_surface_t* picture = cairo_image_surface_create_from_png(assetPath(relative).c_str());
  if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(picture);
    picture = nullptr;
  }
  pictures->emplace(relative, picture);
  return picture;
}

cairo_surface_t* pictureAsset(const std::string& name, double size, int pixelsPerUnit) {
  const int whole = static_cast<int>(size);
  if (whole != size) return nullptr;
  const int scale = pictureScale(pixelsPerUnit);
  cairo_surface_t* picture = pngAsset(pictureFile("assets/" + name, whole, scale));
  if (picture != nullptr) cairo_surface_set_device_scale(picture, scale, scale);
  return picture;
}

int pixelsPerUnit(cairo_t* cr) {
  // The transformation's own scale times the surface's device scale, which it leaves out.
  double dx = 1;
  double dy = 0;
  cairo_user_to_device_distance(cr, &dx, &dy);
  double deviceScale = 1;
  cairo_surface_get_device_scale(cairo_get_group_target(cr), &deviceScale, nullptr);
  return static_cast<int>(std::lround(std::hypot(dx, dy) * deviceScale));
}

}  // namespace zolvo::ui
