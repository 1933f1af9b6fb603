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

void lookUpBus(GBusType type, GAsyncReadyCallback done, gpointer data) {
  g_bus_get(type, nullptr, done, data);
}

BusLookup::BusLookup(GBusType type, Done done)
    : _done(std::move(done)), _pending(new Pending{this}) {
  lookUpBus(type, &BusLookup::_onBus, _pending);
}

BusLookup::~BusLookup() {
  if (_pending) _pending->owner = nullptr;
}

void BusLookup::_onBus(GObject*, GAsyncResult* result, gpointer pending) {
  const std::unique_ptr<Pending> answered(static_cast<Pending*>(pending));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  BusLookup* owner = answered->owner;
  if (owner) {
    owner->_pending = nullptr;
    // The owner may go inside; nothing of it is touched after.
    owner->_done(bus, error);
  } else if (bus) {
    g_object_unref(bus);
  }
  if (error) g_error_free(error);
}

}  // namespace zolvo::async
