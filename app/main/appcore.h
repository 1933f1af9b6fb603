#pragma once

// The entry point of the application library, as the launcher sees it: plain C over GTK.

#include <gtk/gtk.h>

G_BEGIN_DECLS

// Called once, when the application's first frame is ready to be drawn; `view` is the container
// handed to appcore_run.
typedef void (*AppcoreFirstFrameFunc)(gpointer user_data, GtkWidget* view);

// Starts the application inside `view` (a container of the launcher's still hidden window) and
// returns; the application then runs on the GTK main loop. `args` is the NULL-terminated list of
// command-line arguments after the program name; the application does not use them.
// `first_frame` is called with `user_data` once the first frame is ready.
void appcore_run(GtkContainer* view, char** args, AppcoreFirstFrameFunc first_frame,
                 gpointer user_data);

G_END_DECLS
