#include "async/file.h"

#include <memory>

#include "async/gio.h"

namespace zolvo::async {

Task<std::string> readFile(std::string path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GAsyncResult* result = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_file_load_contents_async(file.get(), c, cb, d);
  });
  char* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  g_file_load_contents_finish(file.get(), result, &contents, &length, nullptr, &error);
  throwIfError(error);
  std::string text(contents, length);
  g_free(contents);
  co_return text;
}

Task<void> replaceFile(std::string path, std::string contents) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
      g_bytes_new(contents.data(), contents.size()), &g_bytes_unref);
  // REPLACE_DESTINATION makes GIO always write a temporary file and rename it; GIO syncs the
  // temporary file before the rename when it replaces existing content.
  GAsyncResult* result = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_file_replace_contents_bytes_async(
        file.get(), bytes.get(), nullptr, FALSE,
        GFileCreateFlags(G_FILE_CREATE_PRIVATE | G_FILE_CREATE_REPLACE_DESTINATION), c, cb, d);
  });
  GError* error = nullptr;
  g_file_replace_contents_finish(file.get(), result, nullptr, &error);
  throwIfError(error);
}

}  // namespace zolvo::async
