#include "screens/password_screen.h"
#include "screens/routing_screen.h"
#include "screens/screen.h"
#include "screens/servers_screen.h"
#include "screens/update_screen.h"

namespace zolvo {

std::unique_ptr<Screen> screenFor(Destination destination, AppState& state, Navigator& navigator) {
  switch (destination) {
    case Destination::update:
      return std::make_unique<UpdateScreen>(state, navigator);
    case Destination::servers:
      return std::make_unique<ServersScreen>(state, navigator);
    case Destination::routing:
      return std::make_unique<RoutingScreen>(state, navigator);
    case Destination::password:
      return std::make_unique<PasswordScreen>(state, navigator);
  }
  return nullptr;
}

}  // namespace zolvo
