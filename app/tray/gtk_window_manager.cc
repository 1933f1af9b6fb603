#include "tray/gtk_window_manager.h"

#include <chrono>

#include <gdk/gdkx.h>

#include "async/loop.h"

namespace zolvo {

namespace {

using namespace std::chrono_literals;

// How long show() waits for the desktop to map the window.
constexpr auto kMapWait = 1000ms;
constexpr auto kMapPoll = 10ms;

// The X server's time: a focus request stamped with it is not taken for focus stealing, which a
// request without a time (a click in the tray, a second launch) would be.
guint32 presentTime(GtkWindow* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdkWindow != nullptr && GDK_IS_X11_WINDOW(gdkWindow)) {
    return gdk_x11_get_server_time(gdkWindow);
  }
  return GDK_CURRENT_TIME;
}

}  // namespace

GtkWindowManager::GtkWindowManager(GtkWindow* window) : _window(window) {
  g_signal_connect(window, "delete-event", G_CALLBACK(_onDelete), this);
  g_signal_connect(window, "notify::visible", G_CALLBACK(_onChanged), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(_onChanged), this);
  g_signal_connect(window, "destroy", G_CALLBACK(_onDestroyed), this);
}

GtkWindowManager::~GtkWindowManager() {
  if (_window != nullptr) g_signal_handlers_disconnect_by_data(_window, this);
}

async::Task<void> GtkWindowManager::ensureInitialized() {
  // The window exists from the start; nothing to wait for but one loop turn, so that the first
  // frame the launcher asked for is not held up by the tray.
  co_await async::sleep(0ms);
}

WindowManager::ListenerId GtkWindowManager::addListener(Listener listener) {
  _listeners.emplace_back(_next, std::move(listener));
  return _next++;
}

void GtkWindowManager::removeListener(ListenerId id) {
  std::erase_if(_listeners, [id](const auto& entry) { return entry.first == id; });
}

void GtkWindowManager::_emit(WindowEvent event) {
  auto listeners = _listeners;  // a listener may remove itself
  for (const auto& [id, listener] : listeners) listener(event);
}

async::Task<void> GtkWindowManager::setPreventClose(bool on) {
  _preventClose = on;
  co_return;
}

async::Task<void> GtkWindowManager::show() {
  if (_window == nullptr) co_return;
  gtk_widget_show(GTK_WIDGET(_window));
  gtk_window_deiconify(_window);
  for (auto waited = 0ms; waited < kMapWait; waited += kMapPoll) {
    if (_window == nullptr || gtk_widget_get_mapped(GTK_WIDGET(_window))) break;
    co_await async::sleep(kMapPoll);
  }
}

async::Task<void> GtkWindowManager::focus() {
  if (_window == nullptr) co_return;
  if (!gtk_widget_get_visible(GTK_WIDGET(_window))) co_await show();
  if (_window == nullptr) co_return;
  gtk_window_present_with_time(_window, presentTime(_window));
}

async::Task<void> GtkWindowManager::hide() {
  if (_window != nullptr) gtk_widget_hide(GTK_WIDGET(_window));
  co_return;
}

async::Task<void> GtkWindowManager::destroy() {
  if (_window != nullptr) gtk_widget_destroy(GTK_WIDGET(_window));
  co_return;
}

bool GtkWindowManager::visible() const {
  return _window != nullptr && gtk_widget_get_visible(GTK_WIDGET(_window));
}

bool GtkWindowManager::focused() const {
  return _window != nullptr && gtk_window_is_active(_window);
}

gboolean GtkWindowManager::_onDelete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  auto* manager = static_cast<GtkWindowManager*>(self);
  if (!manager->_preventClose) return FALSE;
  manager->_emit(WindowEvent::close);
  return TRUE;
}

void GtkWindowManager::_onChanged(GObject* /*object*/, GParamSpec* /*property*/, gpointer self) {
  static_cast<GtkWindowManager*>(self)->_emit(WindowEvent::changed);
}

void GtkWindowManager::_onDestroyed(GtkWidget* /*widget*/, gpointer self) {
  auto* manager = static_cast<GtkWindowManager*>(self);
  g_signal_handlers_disconnect_by_data(manager->_window, manager);
  manager->_window = nullptr;
  manager->_emit(WindowEvent::changed);
}

}  // namespace zolvo
