// The application library's entry point, called by the launcher inside its window.

#include <functional>

#include <gtkmm/container.h>
#include <gtkmm/main.h>

#include "appcore.h"
#include "async/spawn.h"
#include "async/task.h"
#include "main/vpn_app.h"
#include "ui/theme.h"

namespace zolvo {

namespace {

// The start-up that runs once the toolkit is ready: the kit, then the views in `view`, and the
// first frame once they stand.
async::Task<void> start(Gtk::Container* view, std::function<void()> firstFrame) {
  ui::NeuThemes& themes = ui::NeuThemes::install();
  // The first frame already shows the desktop's light or dark preference.
  co_await themes.system().whenSettled();
  auto* root = Gtk::manage(new VpnApp());
  view->add(*root);
  root->show();
  firstFrame();
}

}  // namespace

}  // namespace zolvo

extern "C" void appcore_run(GtkContainer* view, char** /*args*/, AppcoreFirstFrameFunc first_frame,
                            gpointer user_data) {
  Gtk::Main::init_gtkmm_internals();
  GtkWidget* widget = GTK_WIDGET(view);
  zolvo::async::spawn(zolvo::start(Glib::wrap(view),
                                   [first_frame, user_data, widget] { first_frame(user_data, widget); }),
                      "start-up");
}
