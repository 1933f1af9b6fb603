#pragma once

// Awaiting GIO's asynchronous calls. The operation starts in await_suspend and the coroutine is
// resumed from its GAsyncReadyCallback, which GIO always runs on a later loop turn. If the
// waiting frame is destroyed first, the operation is cancelled and its late callback finds no
// one to resume.

#include <coroutine>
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
struct GioCall {
  std::coroutine_handle<> waiter;  // null once the waiting frame is gone
  GAsyncResult* result = nullptr;
  static void done(GObject* source, GAsyncResult* result, gpointer self);
};
}  // namespace detail

// co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
//   g_file_load_contents_async(file, c, cb, data); });
// yields the GAsyncResult to hand to the matching _finish function.
template <class Start>
class GioAwaiter {
 public:
  explicit GioAwaiter(Start start) : _start(std::move(start)), _cancellable(g_cancellable_new()) {}
  GioAwaiter(const GioAwaiter&) = delete;
  GioAwaiter& operator=(const GioAwaiter&) = delete;
  ~GioAwaiter() {
    if (_call && _call->result) {
      g_object_unref(_call->result);
      delete _call;
    } else if (_call) {
      _call->waiter = {};  // GioCall::done frees it
      g_cancellable_cancel(_cancellable.get());
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    _call = new detail::GioCall{waiting};
    _start(_cancellable.get(), &detail::GioCall::done, _call);
  }
  GAsyncResult* await_resume() const noexcept { return _call->result; }

 private:
  Start _start;
  GPtr<GCancellable> _cancellable;
  detail::GioCall* _call = nullptr;
};

template <class Start>
GioAwaiter<Start> gioCall(Start start) {
  return GioAwaiter<Start>(std::move(start));
}

}  // namespace zolvo::async
