#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "citius/error.hpp"

namespace citius {

// The portal user name and password, exactly as the user entered them.
struct CitiusCredentials {
  std::string username;
  std::string password;
};

// The one stored preference.
struct CitiusPreferences {
  bool fetchUnread = false;
};

namespace secrets {

inline constexpr const char* kService = "tech.tolvane.dossarim.citius";
inline constexpr const char* kCredentialsAccount = "credentials";
inline constexpr const char* kPreferencesAccount = "preferences";

// Why a Secret Service call on one item failed: there is no such item, or anything else.
struct EntryError {
  enum class Kind { NoEntry, Failure };
  Kind kind = Kind::Failure;
  std::string cause;  // for people; never holds the stored secret
};

// One stored item (service and account) on a connection to the Secret Service. Lives for
// one operation. Never prompts: a locked keyring is a Failure, not a dialog.
class Entry {
 public:
  Entry(Entry&&) noexcept;
  Entry& operator=(Entry&&) noexcept;
  ~Entry();

  // The stored secret as UTF-8 text, read from the item in the default collection (where
  // set_secret writes); NoEntry when that collection holds no such item.
  std::expected<std::string, EntryError> get_secret() const;
  // Stores the text in the default collection, creating the item or replacing its content.
  std::expected<void, EntryError> set_secret(std::string_view text) const;
  // Deletes the item, and every copy of it in other collections; NoEntry when there was none.
  std::expected<void, EntryError> remove() const;

  const std::string& account() const;

 private:
  struct Impl;
  explicit Entry(std::unique_ptr<Impl> impl);
  friend Result<Entry> open_entry(std::string_view account, std::string_view failure_prefix);
  std::unique_ptr<Impl> impl_;
};

// The schema name under which the items are stored; lookups match by service and account only.
inline constexpr const char* kSchemaName = "tech.tolvane.dossarim.Password";

// Opens the credentials item. Fails with "failed to open secure storage: ..." when the
// Secret Service cannot be reached.
Result<Entry> credentials_entry();
// Opens the preferences item. Fails with "failed to open preferences storage: ..." when the
// Secret Service cannot be reached.
Result<Entry> preferences_entry();

// The stored credentials; absent when none are stored. Fails on any other store or parse failure.
Result<std::optional<CitiusCredentials>> load();
// The longest user name and the longest password stored, in bytes of UTF-8. The portal's own
// are far shorter; anything longer is a mistake that would slow every later read of the item.
inline constexpr std::size_t kMaxCredentialBytes = 1024;

// Stores the credentials, replacing what was there. Refuses a blank user name or empty
// password, and either text longer than kMaxCredentialBytes.
Result<void> save(const CitiusCredentials& credentials);
// Deletes the stored credentials; already absent counts as success.
Result<void> clear();
// The stored preference; fetchUnread false when never stored.
Result<CitiusPreferences> load_preferences();
// Stores the preference, replacing what was there.
Result<void> save_preferences(const CitiusPreferences& preferences);

// The stored form: compact JSON, keys in field order, non-ASCII written as UTF-8 itself.
// Reading takes one JSON object; unknown keys are skipped, a known key twice, a missing
// required key, a wrong type or trailing text is refused. Failures are descriptions for
// people that never quote the stored values.

// The credentials as stored. Fails when a text is not valid UTF-8.
std::expected<std::string, std::string> write_credentials(const CitiusCredentials& credentials);
// The preference as stored.
std::expected<std::string, std::string> write_preferences(const CitiusPreferences& preferences);
// Reads stored credentials; both keys required, both strings.
std::expected<CitiusCredentials, std::string> read_credentials(std::string_view text);
// Reads the stored preference; "fetchUnread" optional (false), a boolean when present.
std::expected<CitiusPreferences, std::string> read_preferences(std::string_view text);

}  // namespace secrets
}  // namespace citius
