/*
 * Plants, reads, clears and locks items in the test session's Secret Service through libsecret's
 * blocking calls, bypassing the application's secrets module. Items are matched by two string
 * attributes, service and account, under the application's schema name;
 * SECRET_SCHEMA_DONT_MATCH_NAME makes lookups ignore the schema name itself. Each function builds
 * its attribute table from kSchema, makes one synchronous call, and turns a GError into
 * std::runtime_error through ErrorOwner. Reads open the aliased collection and search only inside
 * it, while stores name the collection by alias and removal goes through the service without
 * naming one.
 */
#include "support/keyring_items.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <stdexcept>

#include "citius/secrets.hpp"

namespace testing_support::keyring {
namespace {

// The items carry exactly the attributes the application matches on.
const SecretSchema kSchema = {
    citius::secrets::kSchemaName,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Owns the GError a libsecret call fills in and frees it at scope exit, after throw_if_set has
// copied its message into the exception. Collection reuses one owner for two calls only because
// the first call throws before the second could find the slot already set.
struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
  void throw_if_set(std::string_view what) const {
    if (error != nullptr) throw std::runtime_error(std::string(what) + ": " + error->message);
  }
};

struct Unref {
  // Deleter for the GObject handles (service, collection) held in unique_ptr, so each lookup drops
  // its reference on every exit path.
  void operator()(gpointer object) const { g_object_unref(object); }
};

void store_in(const char* collection, std::string_view service, std::string_view account,
              std::string_view text) {
  // Owned copies give secret_attributes_build NUL-terminated C strings, which a string_view need
  // not end in.
  const std::string s(service), a(account);
  // The explicit length stores the text whole, including any embedded NUL bytes.
  std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"),
      secret_value_unref);
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
      secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr),
      g_hash_table_unref);
  ErrorOwner e;
  // A null service uses the default Secret Service connection; an item whose attributes already
  // match is replaced rather than duplicated.
  const gboolean ok = secret_service_store_sync(nullptr, &kSchema, attributes.get(), collection,
                                                "test item", value.get(), nullptr, &e.error);
  // The error is checked before the boolean so the exception carries libsecret's reason whenever
  // one was given.
  e.throw_if_set("store");
  if (!ok) throw std::runtime_error("store failed");
}

// The service and one of its collections, by alias ("default", "session").
struct Collection {
  std::unique_ptr<SecretService, Unref> service;
  std::unique_ptr<SecretCollection, Unref> collection;

  // Throws when the service cannot be reached, when the alias lookup reports an error, or when the
  // alias names no collection, which comes back as null without an error.
  explicit Collection(const char* alias) {
    ErrorOwner e;
    service.reset(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e.error));
    e.throw_if_set("service");
    collection.reset(secret_collection_for_alias_sync(service.get(), alias, SECRET_COLLECTION_NONE,
                                                      nullptr, &e.error));
    e.throw_if_set("collection");
    if (!collection) throw std::runtime_error(std::string("no collection ") + alias);
  }
};

std::optional<std::string> read_in(const char* alias, std::string_view service,
                                   std::string_view account) {
  const std::string s(service), a(account);
  const Collection collection(alias);
  ErrorOwner e;
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
      secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr),
      g_hash_table_unref);
  GList* found =
      secret_collection_search_sync(collection.collection.get(), &kSchema, attributes.get(),
                                    SECRET_SEARCH_LOAD_SECRETS, nullptr, &e.error);
  // The list holds a reference to every found item; g_list_free_full drops them all when items
  // leaves scope, on the throw paths below as well.
  std::unique_ptr<GList, void (*)(GList*)> items(
      found, [](GList* list) { g_list_free_full(list, g_object_unref); });
  e.throw_if_set("search");
  // An empty result list is a null GList, so no match reads as "holds none" rather than as a
  // failure.
  if (!items) return std::nullopt;
  // Only the first match is read, because SECRET_SEARCH_LOAD_SECRETS made the search fetch the
  // secrets along with the items.
  std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
      secret_item_get_secret(static_cast<SecretItem*>(items->data)), secret_value_unref);
  // An item returned without its secret throws instead of reporting that no item exists.
  if (!value) throw std::runtime_error("no secret loaded");
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // Pointer and length together keep embedded NUL bytes in the returned text.
  return std::string(data, length);
}

}  // namespace

void store_raw(std::string_view service, std::string_view account, std::string_view text) {
  store_in(SECRET_COLLECTION_DEFAULT, service, account, text);
}

void store_raw_in_session_collection(std::string_view service, std::string_view account,
                                     std::string_view text) {
  store_in(SECRET_COLLECTION_SESSION, service, account, text);
}

std::optional<std::string> read_raw(std::string_view service, std::string_view account) {
  return read_in(SECRET_COLLECTION_DEFAULT, service, account);
}

std::optional<std::string> read_raw_in_session_collection(std::string_view service,
                                                          std::string_view account) {
  return read_in(SECRET_COLLECTION_SESSION, service, account);
}

void remove_raw(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
      secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr),
      g_hash_table_unref);
  ErrorOwner e;
  // The gboolean result, false when nothing was removed, is ignored, so clearing an absent item is
  // not an error.
  secret_service_clear_sync(nullptr, &kSchema, attributes.get(), nullptr, &e.error);
  e.throw_if_set("clear");
}

void lock_default_collection() {
  const Collection collection(SECRET_COLLECTION_DEFAULT);
  ErrorOwner e;
  // A one-element GList on the stack names the single object to lock, leaving no list allocation
  // to free afterwards.
  GList objects{collection.collection.get(), nullptr, nullptr};
  secret_service_lock_sync(collection.service.get(), &objects, nullptr, nullptr, &e.error);
  e.throw_if_set("lock");
}

}  // namespace testing_support::keyring
