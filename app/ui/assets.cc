#include "ui/assets.h"

#include <map>

#include "platform/paths.h"

namespace zolvo::ui {

std::string assetPath(const std::string& relative) {
  return paths::executableDir() + "/data/resources/" + relative;
}

RsvgHandle* svgAsset(const std::string& relative) {
  static auto* pictures = new std::map<std::string, RsvgHandle*>();
  auto found = pictures->find(relative);
  if (found != pictures->end()) return found->second;
  RsvgHandle* handle = rsvg_handle_new_from_file(assetPath(relative).c_str(), nullptr);
  pictures->emplace(relative, handle);
  return handle;
}

}  // namespace zolvo::ui
