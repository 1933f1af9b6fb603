#include "generated_plugin_registrant.h"

void register_plugins(GtkWidget* /*view*/) {}
