#pragma once

#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "platform/window_manager.h"

namespace zolvo {

// The window manager over one GTK window (the launcher's).
class GtkWindowManager final : public WindowManager {
 public:
  explicit GtkWindowManager(GtkWindow* window);
  ~GtkWindowManager() override;

  async::Task<void> ensureInitialized() override;
  ListenerId addListener(Listener listener) override;
  void removeListener(ListenerId id) override;
  async::Task<void> setPreventClose(bool on) override;
  async::Task<void> show() override;
  async::Task<void> focus() override;
  async::Task<void> hide() override;
  async::Task<void> destroy() override;
  bool visible() const override;
  bool focused() const override;

 private:
  static gboolean _onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void _onChanged(GObject* object, GParamSpec* property, gpointer self);
  static void _onDestroyed(GtkWidget* widget, gpointer self);
  void _emit(WindowEvent event);

  GtkWindow* _window;  // null once destroyed
  bool _preventClose = false;
  std::vector<std::pair<ListenerId, Listener>> _listeners;
  ListenerId _next = 1;
};

}  // namespace zolvo
