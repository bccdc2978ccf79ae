#pragma once

#include <optional>
#include <string>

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

// (Implementation-defined entry handle type; see secrets.cpp.)
class Entry;

// The stored credentials; absent when none are stored. Fails on any other store or parse failure.
Result<std::optional<CitiusCredentials>> load();
// Stores the credentials, replacing what was there. Refuses a blank user name or empty password.
Result<void> save(const CitiusCredentials& credentials);
// Deletes the stored credentials; already absent counts as success.
Result<void> clear();
// The stored preference; fetchUnread false when never stored.
Result<CitiusPreferences> load_preferences();
// Stores the preference, replacing what was there.
Result<void> save_preferences(const CitiusPreferences& preferences);

}  // namespace secrets
}  // namespace citius
