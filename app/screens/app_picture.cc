#include "screens/app_picture.h"

#include <gdkmm/pixbuf.h>

#include "ui/assets.h"

namespace zolvo {

void showAppPicture(Gtk::Image& image, int size) {
  image.set_size_request(size, size);
  try {
    image.set(Gdk::Pixbuf::create_from_file(ui::assetPath("assets/icon/icon.png"), size, size));
  } catch (const Glib::Error& error) {
    g_warning("application picture: %s", error.what().c_str());
  }
}

}  // namespace zolvo
