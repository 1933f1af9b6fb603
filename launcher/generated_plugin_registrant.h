#pragma once

#include <gtk/gtk.h>

// Registers the native plug-ins of the view: the client has none.
void register_plugins(GtkWidget* view);
