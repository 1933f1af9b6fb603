#include "async/gio.h"

namespace zolvo::async {

GioError::GioError(GError* error)
    : std::runtime_error(error->message), _domain(error->domain), _code(error->code) {
  g_error_free(error);
}

void throwIfError(GError* error) {
  if (error) throw GioError(error);
}

void detail::GioCall::done(GObject*, GAsyncResult* result, gpointer self) {
  auto* call = static_cast<GioCall*>(self);
  if (!call->waiter) {
    delete call;
    return;
  }
  call->finished = true;
  call->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
  call->waiter.resume();
}

}  // namespace zolvo::async
