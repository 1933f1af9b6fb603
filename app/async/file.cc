#include "async/file.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>

#include <glib/gstdio.h>

#include "async/gio.h"

namespace zolvo::async {

Task<std::string> readFile(std::string path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GPtr<GAsyncResult> result =
      co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_file_load_contents_async(file.get(), c, cb, d);
      });
  char* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  g_file_load_contents_finish(file.get(), result.get(), &contents, &length, nullptr, &error);
  throwIfError(error);
  std::string text(contents, length);
  g_free(contents);
  co_return text;
}

namespace {

struct Replacement {
  std::string path;
  std::string contents;
};

// On GIO's worker pool, as GIO's own file calls run. GLib writes `path.XXXXXX` in the same
// directory, syncs it and renames it over `path`; a failed write removes its temporary.
void replaceInWorker(GTask* task, gpointer, gpointer data, GCancellable*) {
  const auto* job = static_cast<const Replacement*>(data);
  GError* error = nullptr;
  if (g_file_set_contents_full(job->path.c_str(), job->contents.data(),
                               static_cast<gssize>(job->contents.size()),
                               G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    g_task_return_error(task, error);
  }
}

// The name part that GLib's temporary adds: "." and six letters or digits.
bool isTemporarySuffix(std::string_view suffix) {
  return suffix.size() == 7 && suffix[0] == '.' &&
         std::all_of(suffix.begin() + 1, suffix.end(), [](char c) { return g_ascii_isalnum(c); });
}

}  // namespace

Task<void> replaceFile(std::string path, std::string contents) {
  GPtr<GAsyncResult> result =
      co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        GTask* task = g_task_new(nullptr, c, cb, d);
        g_task_set_task_data(task, new Replacement{std::move(path), std::move(contents)},
                             [](gpointer p) { delete static_cast<Replacement*>(p); });
        g_task_run_in_thread(task, replaceInWorker);
        g_object_unref(task);
      });
  GError* error = nullptr;
  g_task_propagate_boolean(G_TASK(result.get()), &error);
  throwIfError(error);
}

void removeStaleTemporaries(const std::string& path, std::string_view otherPrefix) {
  std::unique_ptr<char, decltype(&g_free)> dir(g_path_get_dirname(path.c_str()), &g_free);
  std::unique_ptr<char, decltype(&g_free)> base(g_path_get_basename(path.c_str()), &g_free);
  const std::string_view name = base.get();
  std::unique_ptr<GDir, decltype(&g_dir_close)> listing(g_dir_open(dir.get(), 0, nullptr),
                                                        &g_dir_close);
  if (!listing) return;
  while (const char* entry = g_dir_read_name(listing.get())) {
    const std::string_view candidate = entry;
    const bool ours =
        candidate.starts_with(name) && isTemporarySuffix(candidate.substr(name.size()));
    const bool other = !otherPrefix.empty() && candidate.starts_with(otherPrefix);
    if (!ours && !other) continue;
    const std::string stale = std::string(dir.get()) + "/" + entry;
    if (g_unlink(stale.c_str()) != 0) {
      g_warning("cannot remove the stale temporary file %s", stale.c_str());
    }
  }
}

std::string executableDir() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

}  // namespace zolvo::async
