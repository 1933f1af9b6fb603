#include "services/secret_keeper.h"

#include <libsecret/secret.h>

#include "async/gio.h"

namespace zolvo {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "zolvovpn.app.Token",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

struct Attributes {
  Attributes() : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("key"), const_cast<char*>("token"));
  }
  ~Attributes() { g_hash_table_unref(table); }
  GHashTable* table;
};

}  // namespace

async::Task<std::optional<std::string>> SecretKeeper::lookup() {
  Attributes attributes;
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_lookupv(schema(), attributes.table, c, cb, d);
      });
  GError* error = nullptr;
  char* secret = secret_password_lookup_finish(result.get(), &error);
  async::throwIfError(error);
  if (!secret) co_return std::nullopt;
  std::string token(secret);
  secret_password_free(secret);
  co_return token;
}

async::Task<void> SecretKeeper::store(std::string token) {
  Attributes attributes;
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_storev(schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                               "Zolvo VPN session", token.c_str(), c, cb, d);
      });
  GError* error = nullptr;
  const bool stored = secret_password_store_finish(result.get(), &error);
  async::throwIfError(error);
  if (!stored) throw std::runtime_error("the keyring did not store the token");
  // libsecret takes a dismissed prompt for success: only a read proves the keyring holds it.
  // Awaited into a local: GCC 12 mis-builds a co_await inside an expression's condition.
  const std::optional<std::string> held = co_await lookup();
  if (held != token) throw std::runtime_error("the keyring's prompt was dismissed");
}

async::Task<void> SecretKeeper::clear() {
  Attributes attributes;
  async::GPtr<GAsyncResult> result =
      co_await async::gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_clearv(schema(), attributes.table, c, cb, d);
      });
  GError* error = nullptr;
  secret_password_clear_finish(result.get(), &error);
  async::throwIfError(error);
}

}  // namespace zolvo
