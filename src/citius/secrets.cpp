/*
 * Keeps the credentials and the preferences as JSON text in Secret Service items through
 * libsecret, over a connection that refuses every prompt. open_entry opens the service as a
 * registered subclass that dismisses each prompt, and an Entry pairs that connection with one
 * account. Items are found by their service and account attributes, and reads take the item of the
 * default collection. Records are written in a fixed field order and read back by RecordReader, an
 * event-driven JSON reader that rejects duplicate keys and wrong types without quoting values.
 * load, save, clear and the preference functions open an entry on each call and turn its failures
 * into prefixed messages; a missing item is no error.
 */
#include "citius/secrets.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "citius/html.hpp"

namespace citius::secrets {

// ---------------------------------------------------------------------------------------
// Owners for the GLib and libsecret handles.

namespace {

// Each deleter releases its handle with the matching GLib or libsecret call. ItemListFree unrefs
// every item before freeing the list, so item pointers borrowed from a list must not outlive its
// owner.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GHashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Collects a GError out-parameter into an owner as soon as the call returns.
class ErrorSlot {
 public:
  // out() hands the slot to a call as its GError**; take() moves the error out and empties the
  // slot, so the destructor frees only an error nobody took.
  GError** out() { return &raw_; }
  ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

// The service's own message when there is one, else the caller's fallback; every failure cause
// below is worded through it.
std::string describe(const GError* error, std::string_view fallback) {
  if (error == nullptr || error->message == nullptr) return std::string(fallback);
  return error->message;
}

// Failure and NoEntry are kept apart so callers can treat a missing item as empty storage and
// anything else as an error.
EntryError failure(std::string cause) {
  return EntryError{EntryError::Kind::Failure, std::move(cause)};
}
EntryError no_entry() {
  return EntryError{EntryError::Kind::NoEntry, "no such item"};
}

// ---------------------------------------------------------------------------------------
// A Secret Service connection that never shows a prompt. Unlocking a locked collection,
// creating a missing default collection and similar requests make the service hand back a
// prompt; a desktop session would show a dialog and block the calling command until the
// user answers, and a session without one may never answer. Every prompt is dismissed
// and the request fails instead.

constexpr const char* kPromptRefused =
    "the keyring is locked or needs confirmation, and no interactive prompt is shown";

// The call goes through the prompt's D-Bus proxy with no reply callback; NO_AUTO_START keeps it
// from starting a bus service to deliver it.
void dismiss(SecretPrompt* prompt) {
  // Fire and forget: the service drops the prompt; nobody waits for the answer.
  g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                    nullptr, nullptr, nullptr);
}

// Replaces the class's synchronous prompt handler: the prompt is dismissed and no result comes
// back, with SECRET_ERROR_IS_LOCKED set, so the libsecret call fails at once instead of waiting
// for an answer.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*,
                             const GVariantType*, GError** error) {
  dismiss(prompt);
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kPromptRefused);
  return nullptr;
}

// The same refusal for asynchronous requests: the task completes with the error at once and GTask
// delivers it to the callback; the owner drops only this function's reference.
void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*,
                         GCancellable* cancellable, GAsyncReadyCallback callback,
                         gpointer user_data) {
  dismiss(prompt);
  std::unique_ptr<GTask, GObjectUnref> task(g_task_new(self, cancellable, callback, user_data));
  g_task_return_new_error(task.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", kPromptRefused);
}

// The task here only ever completes with the refusal, so this yields null and moves that error
// into the out-parameter.
GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

constexpr const char* kNoPromptServiceTypeName = "DossarimNoPromptSecretService";

GType register_no_prompt_service_type() {
  // Another copy of this library in the process may have registered the type already.
  if (const GType existing = g_type_from_name(kNoPromptServiceTypeName)) return existing;
  // The subclass keeps the parent's class and instance sizes and changes only the three prompt
  // entries of its class.
  return g_type_register_static_simple(
      SECRET_TYPE_SERVICE, kNoPromptServiceTypeName, sizeof(SecretServiceClass),
      [](gpointer klass, gpointer) {
        auto* service_class = static_cast<SecretServiceClass*>(klass);
        service_class->prompt_sync = refuse_prompt_sync;
        service_class->prompt_async = refuse_prompt_async;
        service_class->prompt_finish = refuse_prompt_finish;
      },
      sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
}

GType no_prompt_service_type() {
  // The function-local static runs the registration once per process, even when first calls happen
  // at once; a failed registration is kept as G_TYPE_INVALID, which open_entry checks for.
  static const GType type = register_no_prompt_service_type();
  return type;
}

// Items are matched by service and account alone, whatever schema name they carry.
const SecretSchema kSchema = {
    kSchemaName,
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

// Keeps the search's order, so front() in get_secret is the first unlocked item listed.
std::vector<SecretItem*> unlocked_items(const std::vector<SecretItem*>& items) {
  std::vector<SecretItem*> unlocked;
  for (SecretItem* item : items) {
    if (!secret_item_get_locked(item)) unlocked.push_back(item);
  }
  return unlocked;
}

// Borrows the list's item pointers; the ItemListPtr still owns them.
std::vector<SecretItem*> all_items(GList* items) {
  std::vector<SecretItem*> out;
  for (GList* node = items; node != nullptr; node = node->next) {
    out.push_back(static_cast<SecretItem*>(node->data));
  }
  return out;
}

// The items that live in the collection at `collection_path`.
std::vector<SecretItem*> items_in(GList* items, std::string_view collection_path) {
  std::vector<SecretItem*> inside;
  for (SecretItem* item : all_items(items)) {
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    if (path == nullptr) continue;
    const std::string_view item_path(path);
    // Inside means the collection path, a '/', and at least one more character: for /a/b, /a/b/1
    // is inside, while /a/bc/1 and /a/b/ are not.
    if (item_path.size() > collection_path.size() + 1 && item_path.starts_with(collection_path) &&
        item_path[collection_path.size()] == '/') {
      inside.push_back(item);
    }
  }
  return inside;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Entry

struct Entry::Impl {
  // The no-prompt connection that every call of this entry goes through.
  ServicePtr service;
  // With the fixed service value, this attribute picks out the entry's items.
  std::string account;

  // The same attributes serve both search and store; the variadic list of names and values ends
  // with nullptr.
  AttributesPtr attributes() const {
    return AttributesPtr(secret_attributes_build(&kSchema, "service", kService, "account",
                                                 account.c_str(), nullptr));
  }

  // The object path of the default collection, where set_secret stores the item; absent
  // when the service has no default collection.
  std::expected<std::optional<std::string>, EntryError> default_collection_path() const {
    ErrorSlot error;
    const std::unique_ptr<SecretCollection, GObjectUnref> collection(
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, nullptr, error.out()));
    // The error is checked before the collection, so a failed lookup reports its cause, while no
    // collection, or no path, gives an empty result.
    if (const ErrorPtr e = error.take()) {
      return std::unexpected(failure(describe(e.get(), "the default collection is unknown")));
    }
    if (!collection) return std::nullopt;
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
    if (path == nullptr) return std::nullopt;
    return std::string(path);
  }

  // Of the matching items, those of the default collection. That collection's item is the
  // one set_secret stores: a copy in another collection (left by another program, or by a
  // default collection that changed) may be stale, and reading it would make a save look lost.
  std::expected<std::vector<SecretItem*>, EntryError> own_items(GList* items) const {
    // With no default collection no item counts as own: get_secret then reports no entry even when
    // copies exist elsewhere.
    auto collection = default_collection_path();
    if (!collection) return std::unexpected(collection.error());
    const std::optional<std::string>& path = *collection;
    if (!path) return std::vector<SecretItem*>{};
    return items_in(items, *path);
  }

  // Every item that matches, locked ones included; the service unlocks nothing.
  std::expected<ItemListPtr, EntryError> search(SecretSearchFlags flags) const {
    const AttributesPtr query = attributes();
    if (!query) return std::unexpected(failure("cannot build the item attributes"));
    ErrorSlot error;
    // SECRET_SEARCH_ALL is always added so every match is listed, not only the first. Without
    // UNLOCK, the LOAD_SECRETS flag passed by get_secret loads values for unlocked items only. No
    // match at all yields a null list.
    ItemListPtr items(secret_service_search_sync(
        service.get(), &kSchema, query.get(),
        static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr, error.out()));
    if (const ErrorPtr e = error.take())
      return std::unexpected(failure(describe(e.get(), "search failed")));
    return items;
  }
};

// Defined here, where Impl is complete, so the unique_ptr can move and destroy it.
Entry::Entry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(Entry&&) noexcept = default;
Entry::~Entry() = default;

const std::string& Entry::account() const {
  return impl_->account;
}

namespace {

constexpr const char* kLockedItem = "the keyring holding the item is locked";

}  // namespace

// Searches every match with its secret loaded and keeps the default collection's items. It reads
// the first unlocked one: none there is NoEntry, and all of them locked is a Failure.
std::expected<std::string, EntryError> Entry::get_secret() const {
  auto items = impl_->search(SECRET_SEARCH_LOAD_SECRETS);
  if (!items) return std::unexpected(items.error());
  auto own = impl_->own_items(items->get());
  if (!own) return std::unexpected(own.error());
  if (own->empty()) return std::unexpected(no_entry());
  const std::vector<SecretItem*> unlocked = unlocked_items(*own);
  // A locked item is not a missing one: telling the user "not configured" would be wrong.
  if (unlocked.empty()) return std::unexpected(failure(kLockedItem));

  // The search already loaded the value; when several unlocked items sit in the collection, the
  // first listed wins.
  const ValuePtr value(secret_item_get_secret(unlocked.front()));
  if (!value) return std::unexpected(failure("the service returned no secret for the item"));
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (data == nullptr)
    return std::unexpected(failure("the service returned no secret for the item"));
  // The length bound means no terminating NUL is assumed, and a NUL inside the value fails
  // validation.
  if (!g_utf8_validate_len(data, length, nullptr)) {
    return std::unexpected(failure("the stored secret is not valid UTF-8 text"));
  }
  return std::string(data, length);
}

// Stores by the default alias, where the service updates an item with the same attributes rather
// than adding one. The label is kService followed by " (account)", and the content type is
// "text/plain". Copies in other collections are left alone; get_secret never reads them.
std::expected<void, EntryError> Entry::set_secret(std::string_view text) const {
  const AttributesPtr attributes = impl_->attributes();
  if (!attributes) return std::unexpected(failure("cannot build the item attributes"));
  const ValuePtr value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  if (!value) return std::unexpected(failure("cannot hold the secret"));
  const std::string label = std::string(kService) + " (" + impl_->account + ")";
  ErrorSlot error;
  const gboolean stored = secret_service_store_sync(
      impl_->service.get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
      value.get(), nullptr, error.out());
  const ErrorPtr e = error.take();
  // A false return and a set error each count as failure; describe supplies the fallback when only
  // the return was false.
  if (!stored || e)
    return std::unexpected(failure(describe(e.get(), "the service did not store the item")));
  return {};
}

std::expected<void, EntryError> Entry::remove() const {
  // Deleting needs no secret values, so none are loaded.
  auto items = impl_->search(SECRET_SEARCH_NONE);
  if (!items) return std::unexpected(items.error());
  // A null list means the search matched nothing anywhere: that is NoEntry, which clear treats as
  // nothing to do.
  if (!*items) return std::unexpected(no_entry());
  auto own = impl_->own_items(items->get());
  if (!own) return std::unexpected(own.error());
  // The item that get_secret reads must go; copies elsewhere go too, so none is left behind.
  // When the item itself is locked, removing only the copies would report a success that load
  // contradicts.
  const std::vector<SecretItem*> unlocked = unlocked_items(all_items(items->get()));
  // For own = [A, locked] and an unlocked copy B elsewhere, unlocked is [B] but own's unlocked
  // count 0 differs from its size 1, so nothing is deleted.
  if (unlocked.empty() || unlocked_items(*own).size() != own->size()) {
    return std::unexpected(failure(kLockedItem));
  }
  // Deletes in search order and stops at the first failure; items deleted before it stay deleted.
  for (SecretItem* item : unlocked) {
    ErrorSlot error;
    const gboolean deleted = secret_item_delete_sync(item, nullptr, error.out());
    const ErrorPtr e = error.take();
    if (!deleted || e)
      return std::unexpected(failure(describe(e.get(), "the service did not delete the item")));
  }
  return {};
}

Result<Entry> open_entry(std::string_view account, std::string_view failure_prefix) {
  const GType service_type = no_prompt_service_type();
  // A type that could not be registered ends here, before any connection is tried.
  if (service_type == G_TYPE_INVALID) {
    return unexpected_response(std::string(failure_prefix) +
                               "cannot set up the Secret Service client");
  }
  ErrorSlot error;
  // Each call opens its own connection; OPEN_SESSION sets up the session that secret values travel
  // through.
  ServicePtr service(secret_service_open_sync(service_type, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              nullptr, error.out()));
  const ErrorPtr e = error.take();
  if (!service || e) {
    return unexpected_response(std::string(failure_prefix) +
                               describe(e.get(), "the Secret Service cannot be reached"));
  }
  auto impl = std::make_unique<Entry::Impl>();
  impl->service = std::move(service);
  impl->account = std::string(account);
  return Entry(std::move(impl));
}

// The two wrappers differ only in the account and the failure prefix.
Result<Entry> credentials_entry() {
  return open_entry(kCredentialsAccount, "failed to open secure storage: ");
}

Result<Entry> preferences_entry() {
  return open_entry(kPreferencesAccount, "failed to open preferences storage: ");
}

// ---------------------------------------------------------------------------------------
// The stored form

namespace {

using nlohmann::json;

enum class FieldType { String, Boolean };

// required: whether the object must hold the key; an absent optional field leaves std::monostate
// in its slot.
struct FieldSpec {
  std::string_view key;
  FieldType type;
  bool required;
};

using FieldValue = std::variant<std::monostate, std::string, bool>;

std::string_view expected_name(FieldType type) {
  return type == FieldType::String ? "a string" : "a boolean";
}

// Line and column (1-based, in bytes) of a byte offset, for error descriptions.
std::string where(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads one JSON object with a fixed set of string or boolean fields, event by event, so
// a known key that occurs twice is seen (a document tree keeps only one of them). Values
// of unknown keys are skipped whatever their shape. Descriptions name kinds, never values.
class RecordReader final : public nlohmann::json_sax<json> {
 public:
  // values_ starts with one monostate slot for each field.
  RecordReader(std::string_view text, std::string_view record, std::span<const FieldSpec> fields)
      : text_(text), record_(record), fields_(fields), values_(fields.size()) {}

  std::expected<std::vector<FieldValue>, std::string> read() {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // The JSON reader would skip a byte-order mark; stored text must start with the object.
    if (text_.starts_with(kBom)) return std::unexpected("expected a JSON value at line 1 column 1");
    bool parsed = false;
    try {
      // strict true requires the whole text to be one value, so bytes after it reach parse_error;
      // the last argument, false, keeps comments disallowed.
      parsed = json::sax_parse(text_.begin(), text_.end(), this, json::input_format_t::json, true,
                               false);
    } catch (const std::exception&) {
      // A description a handler already recorded is kept; otherwise the exception gets a generic
      // one that quotes nothing.
      if (!error_) error_ = "unreadable JSON text";
    }
    // A handler that returns false makes sax_parse return false too, and error_ then says why.
    if (!parsed || error_) return std::unexpected(error_.value_or("unreadable JSON text"));
    return std::move(values_);
  }

  // Every value event goes through scalar under its kind name. Only string and boolean events
  // carry a value a field can take; the rest carry monostate, so they either fail a field's type
  // or are skipped.
  bool null() override { return scalar("null", std::monostate{}); }
  bool boolean(bool value) override { return scalar("boolean", value); }
  bool number_integer(number_integer_t) override { return scalar("integer", std::monostate{}); }
  bool number_unsigned(number_unsigned_t) override { return scalar("integer", std::monostate{}); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("floating point number", std::monostate{});
  }
  bool string(string_t& value) override { return scalar("string", std::move(value)); }
  bool binary(binary_t&) override { return scalar("binary", std::monostate{}); }

  // Objects and arrays share the depth count; only the kind named in messages differs.
  bool start_object(std::size_t) override { return open("map"); }
  bool start_array(std::size_t) override { return open("sequence"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Only keys of the top object count. pending_ is reset first so that an unknown key's value is
  // skipped. A known key seen twice fails even when both values fit, as in
  // {"username":"a","username":"b"}.
  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    pending_ = kSkip;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != key) continue;
      if (seen_[i]) return fail("duplicate field `" + std::string(key) + "`");
      seen_[i] = true;
      pending_ = i;
      return true;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // A description a handler already set stands. Otherwise, an error after the top object closed
    // means extra text, and a position past the text means it ended early. The offset steps one
    // byte back from the position, never below 0.
    if (error_) return false;
    // The reader's own message quotes the text it read; the stored text may hold a password.
    if (complete_) {
      error_ = "trailing characters at " + where(text_, position == 0 ? 0 : position - 1);
    } else if (position > text_.size()) {
      error_ = "unexpected end of input at " + where(text_, text_.size());
    } else {
      error_ = "syntax error at " + where(text_, position == 0 ? 0 : position - 1);
    }
    return false;
  }

 private:
  // The pending_ value meaning the next top-level value belongs to no known field.
  static constexpr std::size_t kSkip = static_cast<std::size_t>(-1);

  bool fail(std::string description) {
    error_ = std::move(description);
    return false;
  }

  std::string expected_record() const { return "expected struct " + std::string(record_); }

  // A scalar as the whole document is the wrong type: the text "true" gives "invalid type:
  // boolean, expected struct CitiusCredentials". Nested values, and values of unknown keys, are
  // skipped, and a known key's value must match the field's type.
  bool scalar(std::string_view kind, FieldValue value) {
    if (depth_ == 0) return fail("invalid type: " + std::string(kind) + ", " + expected_record());
    if (depth_ != 1 || pending_ == kSkip) return true;
    const FieldSpec& field = fields_[pending_];
    const bool fits =
        (field.type == FieldType::String && std::holds_alternative<std::string>(value)) ||
        (field.type == FieldType::Boolean && std::holds_alternative<bool>(value));
    if (!fits) {
      return fail("invalid type: " + std::string(kind) + ", expected " +
                  std::string(expected_name(field.type)) + " for field `" + std::string(field.key) +
                  "`");
    }
    // The value is stored and pending_ reset, so no later value is taken for this field.
    values_[pending_] = std::move(value);
    pending_ = kSkip;
    return true;
  }

  // A nested object or array as a known field's value is a type error. As an unknown key's value
  // it only raises the depth, and its inner keys and scalars are ignored because they sit below
  // depth 1.
  bool open(std::string_view kind) {
    if (depth_ == 0 && kind != "map")
      return fail("invalid type: " + std::string(kind) + ", " + expected_record());
    if (depth_ == 1 && pending_ != kSkip) {
      const FieldSpec& field = fields_[pending_];
      return fail("invalid type: " + std::string(kind) + ", expected " +
                  std::string(expected_name(field.type)) + " for field `" + std::string(field.key) +
                  "`");
    }
    // seen_ is sized when the top object opens, before key() or close() can index it.
    if (depth_ == 0) seen_.assign(fields_.size(), false);
    ++depth_;
    return true;
  }

  bool close() {
    // Back at depth 1, a nested value of an unknown key has ended. At depth 0 the top object is
    // done: complete_ makes later parse errors "trailing characters", and any required field not
    // seen fails, so {"username":"a"} gives missing field `password`.
    --depth_;
    if (depth_ == 1) pending_ = kSkip;  // the skipped value of an unknown key ended
    if (depth_ != 0) return true;
    complete_ = true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen_[i])
        return fail("missing field `" + std::string(fields_[i].key) + "`");
    }
    return true;
  }

  // Kept for the byte-order mark check and for positions in messages.
  std::string_view text_;
  std::string_view record_;
  std::span<const FieldSpec> fields_;
  // One slot per field in fields_ order; read() moves it out.
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  std::size_t depth_ = 0;
  std::size_t pending_ = kSkip;
  bool complete_ = false;
  std::optional<std::string> error_;
};

// Both fields are required, and scalar admits only strings for them, so read_credentials can take
// both slots as strings.
constexpr std::array<FieldSpec, 2> kCredentialFields{{
    {"username", FieldType::String, true},
    {"password", FieldType::String, true},
}};
// Optional: read_preferences treats an absent value as false.
constexpr std::array<FieldSpec, 1> kPreferenceFields{{
    {"fetchUnread", FieldType::Boolean, false},
}};

// Writes the fields in the given order; fails (without quoting it) on text that is not UTF-8.
std::expected<std::string, std::string> write_object(const nlohmann::ordered_json& object) {
  try {
    // The strict handler throws type_error on invalid UTF-8, which becomes a description that
    // quotes nothing. -1 writes compact output, and ensure_ascii false leaves non-ASCII text
    // unescaped.
    return object.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    return std::unexpected("a text is not valid UTF-8");
  } catch (const std::exception&) {
    return std::unexpected("cannot write the record as JSON");
  }
}

}  // namespace

std::expected<std::string, std::string> write_credentials(const CitiusCredentials& credentials) {
  // ordered_json keeps insertion order, so username is always written before password.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["username"] = credentials.username;
  object["password"] = credentials.password;
  return write_object(object);
}

std::expected<std::string, std::string> write_preferences(const CitiusPreferences& preferences) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["fetchUnread"] = preferences.fetchUnread;
  return write_object(object);
}

std::expected<CitiusCredentials, std::string> read_credentials(std::string_view text) {
  auto values = RecordReader(text, "CitiusCredentials", kCredentialFields).read();
  if (!values) return std::unexpected(std::move(values.error()));
  // Slots 0 and 1 follow the kCredentialFields order.
  return CitiusCredentials{std::get<std::string>(std::move((*values)[0])),
                           std::get<std::string>(std::move((*values)[1]))};
}

std::expected<CitiusPreferences, std::string> read_preferences(std::string_view text) {
  auto values = RecordReader(text, "CitiusPreferences", kPreferenceFields).read();
  if (!values) return std::unexpected(std::move(values.error()));
  const bool* fetch_unread = std::get_if<bool>(&(*values)[0]);
  // An absent field (monostate) reads as false.
  return CitiusPreferences{fetch_unread != nullptr && *fetch_unread};
}

// ---------------------------------------------------------------------------------------
// The store

Result<std::optional<CitiusCredentials>> load() {
  // A missing item means no credentials, not an error; any other read or parse failure is one.
  auto entry = credentials_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto text = entry->get_secret();
  if (!text) {
    if (text.error().kind == EntryError::Kind::NoEntry) return std::optional<CitiusCredentials>{};
    return unexpected_response("failed to read credentials: " + text.error().cause);
  }
  auto credentials = read_credentials(*text);
  if (!credentials)
    return unexpected_response("failed to parse stored credentials: " + credentials.error());
  return std::optional<CitiusCredentials>(std::move(*credentials));
}

Result<void> save(const CitiusCredentials& credentials) {
  // These checks run before the keyring is opened. A username of spaces alone counts as empty, but
  // it is stored untrimmed; the password need only be non-empty.
  if (trim(credentials.username).empty() || credentials.password.empty()) {
    return unexpected_response("username and password are required");
  }
  // Sizes are in bytes, so UTF-8 text with multi-byte characters reaches the limit in fewer
  // characters.
  const std::string limit =
      " is too long: at most " + std::to_string(kMaxCredentialBytes) + " bytes";
  if (credentials.username.size() > kMaxCredentialBytes)
    return unexpected_response("username" + limit);
  if (credentials.password.size() > kMaxCredentialBytes)
    return unexpected_response("password" + limit);
  // Serialization also happens before the service is opened, so text that is not UTF-8 fails
  // without reaching the keyring.
  auto text = write_credentials(credentials);
  if (!text) return unexpected_response("failed to serialize credentials: " + text.error());
  auto entry = credentials_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto stored = entry->set_secret(*text); !stored) {
    return unexpected_response("failed to save credentials: " + stored.error().cause);
  }
  return {};
}

Result<void> clear() {
  auto entry = credentials_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A missing item means already clear, so only other failures are reported; the preferences entry
  // is left untouched.
  if (auto removed = entry->remove();
      !removed && removed.error().kind != EntryError::Kind::NoEntry) {
    return unexpected_response("failed to clear credentials: " + removed.error().cause);
  }
  return {};
}

Result<CitiusPreferences> load_preferences() {
  auto entry = preferences_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto text = entry->get_secret();
  if (!text) {
    // No stored preferences give the defaults of CitiusPreferences{}.
    if (text.error().kind == EntryError::Kind::NoEntry) return CitiusPreferences{};
    return unexpected_response("failed to read preferences: " + text.error().cause);
  }
  auto preferences = read_preferences(*text);
  if (!preferences)
    return unexpected_response("failed to parse stored preferences: " + preferences.error());
  return *preferences;
}

Result<void> save_preferences(const CitiusPreferences& preferences) {
  // Preferences get no checks beyond serialization before they are stored.
  auto text = write_preferences(preferences);
  if (!text) return unexpected_response("failed to serialize preferences: " + text.error());
  auto entry = preferences_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto stored = entry->set_secret(*text); !stored) {
    return unexpected_response("failed to save preferences: " + stored.error().cause);
  }
  return {};
}

}  // namespace citius::secrets
