#include "screens/screen.h"
#include "screens/update_screen.h"

namespace zolvo {

std::unique_ptr<Screen> screenFor(Destination destination, AppState& state, Navigator& navigator) {
  // Each screen is made here once it exists; until then its tile or button opens nothing.
  switch (destination) {
    case Destination::update:
      return std::make_unique<UpdateScreen>(state, navigator);
    case Destination::servers:
    case Destination::routing:
    case Destination::password:
      break;
  }
  return nullptr;
}

}  // namespace zolvo
