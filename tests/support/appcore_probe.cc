// Stands in for the application library in the launcher's tests: it reports on standard output
// what the launcher handed it and what its window does, and obeys signals to hide the window
// (SIGUSR1, as the tray does) and to close it (SIGUSR2).

#include <cstdio>
#include <string>

#include <glib-unix.h>

#include "appcore.h"

namespace {

void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Probe {
  GtkWidget* view;
  AppcoreFirstFrameFunc firstFrame;
  gpointer data;
};

GtkWindow* window(const Probe* probe) {
  return GTK_WINDOW(gtk_widget_get_toplevel(probe->view));
}

}  // namespace

extern "C" void appcore_run(GtkContainer* view, char** args, AppcoreFirstFrameFunc first_frame,
                            gpointer user_data) {
  std::string line = "args:" + std::to_string(g_strv_length(args)) + ":";
  for (char** arg = args; *arg != nullptr; ++arg)
    line += std::string(arg == args ? "" : "|") + *arg;
  report(line);

  GtkWidget* label = gtk_label_new("probe");
  gtk_widget_show(label);
  gtk_container_add(view, label);

  auto* probe = new Probe{GTK_WIDGET(view), first_frame, user_data};
  GtkWindow* top = window(probe);
  report(std::string("icon=") + (gtk_window_get_icon(top) != nullptr ? "1" : "0"));
  report(std::string("title=") + gtk_window_get_title(top));
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(top, &width, &height);
  report("size=" + std::to_string(width) + "x" + std::to_string(height));

  g_signal_connect(top, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     report("mapped");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(top, "notify::is-active", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
                     report(std::string("active=") + (gtk_window_is_active(w) ? "1" : "0"));
                   }),
                   nullptr);
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer p) -> gboolean {
        gtk_widget_hide(GTK_WIDGET(window(static_cast<Probe*>(p))));
        report("hidden");
        return G_SOURCE_CONTINUE;
      },
      probe);
  g_unix_signal_add(
      SIGUSR2,
      +[](gpointer p) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(window(static_cast<Probe*>(p))));
        return G_SOURCE_REMOVE;
      },
      probe);

  // The first frame comes a little later, as with the real library's start-up.
  g_timeout_add(
      200,
      +[](gpointer p) -> gboolean {
        auto* probe = static_cast<Probe*>(p);
        report(std::string("visible-before-first-frame=") +
               (gtk_widget_get_visible(GTK_WIDGET(window(probe))) ? "1" : "0"));
        probe->firstFrame(probe->data, probe->view);
        return G_SOURCE_REMOVE;
      },
      probe);
}
