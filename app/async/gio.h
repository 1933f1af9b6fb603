#pragma once

// Awaiting GIO's asynchronous calls. The operation starts in await_suspend and the coroutine is
// resumed from its GAsyncReadyCallback, which GIO always runs on a later loop turn. If the
// waiting frame is destroyed first, the operation is cancelled and its late callback finds no
// one to resume.

#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gio/gio.h>

namespace zolvo::async {

// A GLib failure; the text form is GLib's own description.
class GioError : public std::runtime_error {
 public:
  // Takes ownership of `error`.
  explicit GioError(GError* error);
  GQuark domain() const { return _domain; }
  int code() const { return _code; }
  bool matches(GQuark domain, int code) const { return _domain == domain && _code == code; }

 private:
  GQuark _domain;
  int _code;
};

// Throws GioError when `error` is set.
void throwIfError(GError* error);

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

namespace detail {
// Shared by the awaiter and GIO's callback; whichever of them comes last frees it.
struct GioCall {
  std::coroutine_handle<> waiter;  // null once the waiting frame is gone
  bool finished = false;
  GPtr<GAsyncResult> result;  // a reference of our own, handed on to the awaiting frame
  static void done(GObject* source, GAsyncResult* result, gpointer self);
};
}  // namespace detail

// auto result = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
//   g_file_load_contents_async(file, c, cb, data); });
// yields the GAsyncResult to hand to the matching _finish function, as a reference the caller
// owns: it stays valid however late the frame runs after GIO's callback.
template <class Start>
class GioAwaiter {
 public:
  explicit GioAwaiter(Start start) : _start(std::move(start)), _cancellable(g_cancellable_new()) {}
  GioAwaiter(const GioAwaiter&) = delete;
  GioAwaiter& operator=(const GioAwaiter&) = delete;
  ~GioAwaiter() {
    if (!_call) return;
    if (_call->finished) {
      delete _call;
    } else {
      _call->waiter = {};  // GioCall::done frees it
      g_cancellable_cancel(_cancellable.get());
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    _call = new detail::GioCall{waiting, false, nullptr};
    _start(_cancellable.get(), &detail::GioCall::done, _call);
  }
  GPtr<GAsyncResult> await_resume() noexcept { return std::move(_call->result); }

 private:
  Start _start;
  GPtr<GCancellable> _cancellable;
  detail::GioCall* _call = nullptr;
};

template <class Start>
GioAwaiter<Start> gioCall(Start start) {
  return GioAwaiter<Start>(std::move(start));
}

// Starts g_bus_get, which hands every lookup in the process the one shared connection. Cancelling
// a lookup fails it for every lookup that waits with it, so this one is never cancelled: a
// caller gone first must drop the answer instead (gioCall and BusLookup do).
void lookUpBus(GBusType type, GAsyncReadyCallback done, gpointer data);

// A bus lookup for an object that may go before the answer comes; its answer is then dropped.
class BusLookup {
 public:
  // The connection (a reference handed on), or null and the reason (freed after the call).
  using Done = std::function<void(GDBusConnection* bus, const GError* error)>;
  BusLookup(GBusType type, Done done);
  BusLookup(const BusLookup&) = delete;
  BusLookup& operator=(const BusLookup&) = delete;
  ~BusLookup();

 private:
  struct Pending {
    BusLookup* owner;  // null once the owner is gone
  };
  static void _onBus(GObject* source, GAsyncResult* result, gpointer pending);

  Done _done;
  Pending* _pending;
};

}  // namespace zolvo::async
