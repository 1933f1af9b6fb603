// The application library's entry point, called by the launcher inside its window.

#include <functional>
#include <memory>

#include <libintl.h>

#include <glibmm/main.h>
#include <gtkmm/container.h>
#include <gtkmm/main.h>

#include "appcore.h"
#include "async/spawn.h"
#include "async/task.h"
#include "main/vpn_app.h"
#include "platform/desktop_notifier.h"
#include "services/startup.h"
#include "tray/desktop_tray.h"
#include "tray/gtk_window_manager.h"
#include "ui/theme.h"

namespace zolvo {

namespace {

// The objects that live as long as the process.
Core* gCore = nullptr;
GtkWindowManager* gWindows = nullptr;
StatusNotifierTray* gTray = nullptr;
DesktopNotifier* gNotifier = nullptr;

// Runs `then` on the loop once `widget` has been drawn the first time.
void afterFirstDraw(Gtk::Widget& widget, std::function<void()> then) {
  auto connection = std::make_shared<sigc::connection>();
  *connection = widget.signal_draw().connect(
      [connection, then](const Cairo::RefPtr<Cairo::Context>&) {
        connection->disconnect();
        Glib::signal_idle().connect_once(then);
        return false;
      },
      true);
}

// The start-up once the toolkit is ready: the kit, the core, then the views in `view`, the
// first frame once they stand, and last the tray.
async::Task<void> start(Gtk::Container* view, std::function<void()> firstFrame) {
  ui::NeuThemes& themes = ui::NeuThemes::install();
  // The desktop's light or dark preference is asked for while the core opens: both wait on the
  // session bus, and the first frame needs both.
  Core core = co_await startCore();
  co_await themes.system().whenSettled();
  gCore = new Core(std::move(core));
  auto* root = Gtk::manage(new VpnApp(*gCore->state));
  view->add(*root);
  root->show();
  firstFrame();
  afterFirstDraw(*root, [] { startSession(*gCore->state); });
  gWindows = new GtkWindowManager(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view->gobj()))));
  gNotifier = new DesktopNotifier();
  gCore->state->tellRecoveries(*gNotifier, *gWindows);
  gTray = new StatusNotifierTray(*gCore->state, *gWindows);
  gTray->openServers = [root] { root->open(Destination::servers); };
  co_await gTray->init();
}

}  // namespace

}  // namespace zolvo

extern "C" void appcore_run(GtkContainer* view, char** /*args*/, AppcoreFirstFrameFunc first_frame,
                            gpointer user_data) {
  Gtk::Main::init_gtkmm_internals();
  // The toolkit's own texts (context menus, dialogs) stay in US English, whatever the locale:
  // without its catalogue GTK shows its original strings.
  bindtextdomain("gtk30", "/nonexistent");
  GtkWidget* widget = GTK_WIDGET(view);
  zolvo::async::spawn(zolvo::start(Glib::wrap(view), [first_frame, user_data,
                                                      widget] { first_frame(user_data, widget); }),
                      "start-up");
}
