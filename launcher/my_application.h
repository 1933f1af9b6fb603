#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// The one application object of the process: unique on the session bus as "zolvovpn.app".
MyApplication* my_application_new();

G_END_DECLS
