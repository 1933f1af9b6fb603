#include "screens/screen.h"

namespace zolvo {

std::unique_ptr<Screen> screenFor(Destination destination, AppState& /*state*/,
                                  Navigator& /*navigator*/) {
  // Each screen is made here once it exists; until then its tile or button opens nothing.
  switch (destination) {
    case Destination::servers:
    case Destination::routing:
    case Destination::password:
    case Destination::update:
      break;
  }
  return nullptr;
}

}  // namespace zolvo
