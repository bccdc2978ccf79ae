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
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

void store_raw(std::string_view service, std::string_view account, std::string_view text) {
  const std::string s(service), a(account);
  std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"),
      secret_value_unref);
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
      secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr),
      g_hash_table_unref);
  ErrorOwner e;
  const gboolean ok =
      secret_service_store_sync(nullptr, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                "test item", value.get(), nullptr, &e.error);
  e.throw_if_set("store");
  if (!ok) throw std::runtime_error("store failed");
}

std::optional<std::string> read_raw(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
      secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr),
      g_hash_table_unref);
  ErrorOwner e;
  std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
      secret_service_lookup_sync(nullptr, &kSchema, attributes.get(), nullptr, &e.error),
      secret_value_unref);
  e.throw_if_set("lookup");
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return std::string(data, length);
}

void remove_raw(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
      secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr),
      g_hash_table_unref);
  ErrorOwner e;
  secret_service_clear_sync(nullptr, &kSchema, attributes.get(), nullptr, &e.error);
  e.throw_if_set("clear");
}

void lock_default_collection() {
  ErrorOwner e;
  std::unique_ptr<SecretService, Unref> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e.error));
  e.throw_if_set("service");
  std::unique_ptr<SecretCollection, Unref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e.error));
  e.throw_if_set("default collection");
  if (!collection) throw std::runtime_error("no default collection");
  GList objects{collection.get(), nullptr, nullptr};
  secret_service_lock_sync(service.get(), &objects, nullptr, nullptr, &e.error);
  e.throw_if_set("lock");
}

}  // namespace testing_support::keyring
