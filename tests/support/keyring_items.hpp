#pragma once

#include <optional>
#include <string>
#include <string_view>

// Direct access to the test session's Secret Service, bypassing the secrets module, so tests
// can plant stored text of any shape and look at exactly what the module stored. Only for
// tests run under with-keyring.sh. Failures throw std::runtime_error.
namespace testing_support::keyring {

// Stores `text` as the item (service, account) in the default collection, replacing it.
void store_raw(std::string_view service, std::string_view account, std::string_view text);
// Stores `text` as the item (service, account) in the session collection (kept in memory and
// never locked), replacing it there: a copy outside the default collection.
void store_raw_in_session_collection(std::string_view service, std::string_view account,
                                     std::string_view text);
// The stored text of the item in the session collection, or nothing when it holds none.
std::optional<std::string> read_raw_in_session_collection(std::string_view service,
                                                          std::string_view account);
// The stored text of the item in the default collection, or nothing when it holds none.
std::optional<std::string> read_raw(std::string_view service, std::string_view account);
// Removes the item if present.
void remove_raw(std::string_view service, std::string_view account);
// Locks the default collection (the test session's keyring cannot be unlocked again).
void lock_default_collection();

}  // namespace testing_support::keyring
