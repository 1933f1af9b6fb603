#include "my_application.h"

#include "appcore.h"
#include "generated_plugin_registrant.h"

namespace {

constexpr const char* kAppId = "zolvovpn.app";
constexpr const char* kTitle = "Zolvo VPN";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr const char* kViewBackground = "#000000";
// The folder below "data" from which the application loads its assets.
constexpr const char* kAssetFolder = "resources";

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  char** entry_point_arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

// The window becomes visible only with the application's first frame, never as an empty frame.
void first_frame_cb(gpointer /*self*/, GtkWidget* view) {
  gtk_widget_show(gtk_widget_get_toplevel(view));
}

void set_window_icon(GtkWindow* window) {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return;
  gchar* dir = g_path_get_dirname(exe);
  gchar* icon = g_build_filename(dir, "data", kAssetFolder, "assets", "icon", "icon.png", nullptr);
  // A missing or unreadable icon leaves the window without one.
  gtk_window_set_icon_from_file(window, icon, nullptr);
  g_free(icon);
  g_free(dir);
  g_free(exe);
}

// The view: the container the application draws into, black until its first frame covers it.
GtkWidget* create_view() {
  GtkWidget* view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GdkRGBA background;
  if (gdk_rgba_parse(&background, kViewBackground)) {
    gchar* colour = gdk_rgba_to_string(&background);
    gchar* css = g_strdup_printf("box { background-color: %s; }", colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    g_free(css);
    g_free(colour);
  }
  return view;
}

void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);

  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  if (windows != nullptr) {
    // A later launch: bring back the one window, also when it was hidden into the tray.
    GtkWidget* window = GTK_WIDGET(windows->data);
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  gtk_window_set_default_size(window, kWidth, kHeight);
  set_window_icon(window);
  gtk_window_set_title(window, kTitle);

  GtkWidget* view = create_view();
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  appcore_run(GTK_CONTAINER(view), self->entry_point_arguments, first_frame_cb, self);

  gtk_widget_realize(view);
  register_plugins(view);
  gtk_widget_grab_focus(view);
}

gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                           int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // The application gets the arguments after the program name; a program started with an empty
  // argument vector has no name either.
  g_strfreev(self->entry_point_arguments);
  char** after_name = (*arguments)[0] != nullptr ? *arguments + 1 : *arguments;
  self->entry_point_arguments = g_strdupv(after_name);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  // In a later launch this forwards the activation to the running instance.
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entry_point_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

}  // namespace

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication* /*self*/) {}

MyApplication* my_application_new() {
  g_set_prgname(kAppId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kAppId, "flags",
                                     G_APPLICATION_DEFAULT_FLAGS, nullptr));
}
