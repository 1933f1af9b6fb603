#pragma once

#include <gtkmm/image.h>

namespace zolvo {

// Shows the application's picture ("assets/icon/icon.png") `size` square in `image`; a missing
// or unreadable picture leaves the image empty at that size.
void showAppPicture(Gtk::Image& image, int size);

}  // namespace zolvo
