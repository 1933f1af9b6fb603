#include "async/loop.h"

namespace zolvo::async {

void LoopCallback::schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
  cancel();
  _callback = std::move(callback);
  GSource* source = delay.count() > 0 ? g_timeout_source_new(static_cast<guint>(delay.count()))
                                      : g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &LoopCallback::fire, this, nullptr);
  _source = g_source_attach(source, nullptr);
  g_source_unref(source);
}

void LoopCallback::cancel() {
  if (_source != 0) g_source_remove(_source);
  _source = 0;
}

gboolean LoopCallback::fire(gpointer self) {
  auto* callback = static_cast<LoopCallback*>(self);
  callback->_source = 0;
  // The callback may destroy its owner (a resumed coroutine can end its frame), so it runs
  // from a local copy and nothing touches `callback` afterwards.
  auto run = std::move(callback->_callback);
  run();
  return G_SOURCE_REMOVE;
}

}  // namespace zolvo::async
