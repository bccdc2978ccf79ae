// needs: keyring
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>

#include "citius/secrets.hpp"
#include "support/keyring_items.hpp"
#include "support/temp_dir.hpp"

namespace secrets = citius::secrets;
namespace keyring = testing_support::keyring;
using citius::CitiusCredentials;
using citius::CitiusErrorCode;
using citius::CitiusPreferences;

namespace {

// Every stored password in the reading-rule rows; no failure message may quote it.
constexpr std::string_view kPassword = "s3cr3t-pw";

// Writes the text into the credentials item exactly as given, without save's checks or
// serialization, so rows can plant malformed or unusual JSON for load to read.
void plant_credentials(std::string_view text) {
  keyring::store_raw(secrets::kService, "credentials", text);
}
// Preferences counterpart of plant_credentials, under the same service name that secrets uses, so
// load_preferences reads what is planted here.
void plant_preferences(std::string_view text) {
  keyring::store_raw(secrets::kService, "preferences", text);
}
// Returns the raw credentials text so tests can compare it byte for byte with what save wrote;
// nullopt means no item is present.
std::optional<std::string> stored_credentials() {
  return keyring::read_raw(secrets::kService, "credentials");
}
// Raw counterpart for the preferences item, used to check its exact stored form.
std::optional<std::string> stored_preferences() {
  return keyring::read_raw(secrets::kService, "preferences");
}

}  // namespace

// An absent item is not an error: load succeeds with an empty optional, and load_preferences
// succeeds with fetchUnread false, the same value an empty object gives.
TEST(Secrets, EmptyKeyringHasNoCredentialsAndFetchUnreadFalse) {
  auto credentials = secrets::load();
  // The outer result holds either a value or an error, and the inner optional tells whether
  // credentials exist, so both layers are checked separately.
  ASSERT_TRUE(credentials.has_value()) << credentials.error().message;
  EXPECT_FALSE(credentials->has_value());

  auto preferences = secrets::load_preferences();
  ASSERT_TRUE(preferences.has_value()) << preferences.error().message;
  EXPECT_FALSE(preferences->fetchUnread);
}

// Each saved record must be stored compactly, with username before password and no blanks between
// tokens. Non-ASCII text stays raw UTF-8, and only quotes, backslashes and control characters are
// escaped. Loading must then give back the exact strings that were saved.
TEST(Secrets, SaveStoresCompactJsonAndLoadGivesTheExactTexts) {
  struct Row {
    const char* name;
    CitiusCredentials saved;
    const char* stored;
  };
  const Row rows[] = {
      {"plain", {"ana", "pw"}, R"({"username":"ana","password":"pw"})"},
      {"blanks around the name are kept",
       {"  ana\t", "pw"},
       "{\"username\":\"  ana\\t\",\"password\":\"pw\"}"},
      {"a password of one blank", {"ana", " "}, R"({"username":"ana","password":" "})"},
      {"non-ASCII written as UTF-8",
       {"joão.conceição", "pässwörd€😀"},
       R"({"username":"joão.conceição","password":"pässwörd€😀"})"},
      {"quotes and backslashes escaped",
       {"a\"b", "c\\d\"e"},
       R"({"username":"a\"b","password":"c\\d\"e"})"},
      {"control characters escaped",
       {"x", "line\nfeed\x01"},
       R"({"username":"x","password":"line\nfeed\u0001"})"},
  };
  for (const Row& row : rows) {
    // Every row shares the same assertions, so the trace labels each failure with its row name.
    SCOPED_TRACE(row.name);
    auto saved = secrets::save(row.saved);
    // The test stops at the first failed save, because the checks after it would only read
    // whatever an earlier row left.
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(stored_credentials(), std::optional<std::string>(row.stored));

    auto loaded = secrets::load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->username, row.saved.username);
    EXPECT_EQ((*loaded)->password, row.saved.password);
  }
}

// Validation runs before anything is written, so none of the refused saves may change the raw text
// stored before the loop.
TEST(Secrets, SaveRefusesBlankNameOrEmptyPasswordAndKeepsTheStoredItem) {
  ASSERT_TRUE(secrets::save({"kept", "kept-pw"}).has_value());
  const auto before = stored_credentials();
  // A username counts as blank when it is empty or made only of Unicode white space. A password
  // only has to be non-empty, as the one-blank password in the previous test shows.
  const CitiusCredentials refused[] = {
      {"", "pw"},
      {"   ", "pw"},
      {"\t\n\u00A0\u3000", "pw"},  // Unicode white space, no-break space included
      {"ana", ""},
      {"", ""},
  };
  for (const auto& credentials : refused) {
    SCOPED_TRACE(credentials.username);
    auto result = secrets::save(credentials);
    ASSERT_FALSE(result.has_value());
    // Every refusal uses the UnexpectedResponse code and a fixed message that quotes neither
    // value.
    EXPECT_EQ(result.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(result.error().message, "username and password are required");
  }
  EXPECT_EQ(stored_credentials(), before);
}

// The bound is counted in UTF-8 bytes, not characters, and the expected messages name 1024,
// matching kMaxCredentialBytes. Exactly the bound is accepted, and one byte more is refused.
TEST(Secrets, SaveRefusesTextsBeyondTheBoundAndKeepsTheStoredItem) {
  ASSERT_TRUE(secrets::save({"kept", "kept-pw"}).has_value());
  const auto before = stored_credentials();
  // This string is exactly at the bound, the largest accepted size, and each over-limit row adds
  // one byte to it.
  const std::string longest(secrets::kMaxCredentialBytes, 'p');
  // Repeats the euro sign, which is three bytes in UTF-8, so 400 of them are only 400 characters
  // but 1200 bytes, above the 1024-byte bound.
  const auto euros = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "€";
    return text;
  };
  struct Row {
    const char* name;
    CitiusCredentials credentials;
    const char* message;
  };
  const Row rows[] = {
      {"password of 50 MB",
       {"ana", std::string(50'000'000, 'p')},
       "password is too long: at most 1024 bytes"},
      {"password one byte over",
       {"ana", longest + "p"},
       "password is too long: at most 1024 bytes"},
      {"400 characters, 1200 bytes",
       {"ana", euros(400)},
       "password is too long: at most 1024 bytes"},
      {"username one byte over", {longest + "a", "pw"}, "username is too long: at most 1024 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = secrets::save(row.credentials);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(result.error().message, row.message);
  }
  // No refused save, the 50 MB one included, may have replaced the stored item.
  EXPECT_EQ(stored_credentials(), before);

  // Both fields at the bound together, 2048 bytes in all, are accepted and round-trip, so the
  // bound applies to each field on its own.
  ASSERT_TRUE(secrets::save({longest, longest}).has_value());
  auto loaded = secrets::load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->password, longest);
}

// A second save overwrites the first instead of adding another item. Clear then removes only the
// credentials item, so the fetchUnread value saved as true survives it.
TEST(Secrets, SaveReplacesAndClearRemovesOnlyTheCredentials) {
  ASSERT_TRUE(secrets::save({"first", "one"}).has_value());
  ASSERT_TRUE(secrets::save({"second", "two"}).has_value());
  ASSERT_TRUE(secrets::save_preferences({true}).has_value());
  auto loaded = secrets::load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->username, "second");
  EXPECT_EQ((*loaded)->password, "two");

  ASSERT_TRUE(secrets::clear().has_value());
  auto cleared = secrets::load();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->has_value());
  // After clear the raw item is gone entirely, not left holding an empty text.
  EXPECT_EQ(stored_credentials(), std::nullopt);

  auto second_clear = secrets::clear();  // nothing left to delete: still a success
  EXPECT_TRUE(second_clear.has_value()) << second_clear.error().message;

  auto preferences = secrets::load_preferences();
  ASSERT_TRUE(preferences.has_value());
  EXPECT_TRUE(preferences->fetchUnread);
}

// Load, save and clear address one item, the one in the default collection: a stale copy in
// another collection (planted here in the session collection) is never what load reads, and
// clear leaves no copy behind that could come back.
TEST(Secrets, LoadSaveAndClearAddressTheSameItem) {
  // These copies have the same service and account names but sit in the session collection, so
  // load and load_preferences must not see them.
  const std::string stale = R"({"username":"antiga","password":"velha"})";
  keyring::store_raw_in_session_collection(secrets::kService, "credentials", stale);
  keyring::store_raw_in_session_collection(secrets::kService, "preferences",
                                           R"({"fetchUnread":true})");

  auto before = secrets::load();
  ASSERT_TRUE(before.has_value()) << before.error().message;
  // If the stale copy leaked through, the failure message shows which username was read.
  EXPECT_FALSE(before->has_value()) << (*before)->username;
  auto preferences_before = secrets::load_preferences();
  ASSERT_TRUE(preferences_before.has_value());
  EXPECT_FALSE(preferences_before->fetchUnread);

  // Two saves in a row check that each one replaces the item that load reads, rather than writing
  // a second copy beside it.
  for (const char* name : {"primeira", "segunda"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(secrets::save({name, "nova"}).has_value());
    auto loaded = secrets::load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->username, name);
    // stored_credentials reads the default collection, so this equality shows that save wrote
    // there.
    EXPECT_EQ(stored_credentials(),
              R"({"username":")" + std::string(name) + R"(","password":"nova"})");
  }
  ASSERT_TRUE(secrets::save_preferences({false}).has_value());
  auto preferences = secrets::load_preferences();
  ASSERT_TRUE(preferences.has_value());
  EXPECT_FALSE(preferences->fetchUnread);

  ASSERT_TRUE(secrets::clear().has_value());
  auto cleared = secrets::load();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->has_value());
  // Clear must also have removed the stale session copy, so no later read can find it and return
  // it.
  EXPECT_EQ(keyring::read_raw_in_session_collection(secrets::kService, "credentials"),
            std::nullopt);
  // Removes the preferences written above, because clear leaves that item in place.
  keyring::remove_raw(secrets::kService, "preferences");
}

// Each row either loads as the given record or fails with a message containing the given part.
// Accepted texts may order keys freely, may skip unknown keys of any value even when repeated, and
// may use escapes in key names, which are decoded before matching. Refused texts include missing,
// wrongly typed or repeated fields, keys in another letter case, trailing text, a byte-order mark
// and comments.
TEST(Secrets, StoredCredentialsFollowTheReadingRules) {
  struct Row {
    const char* name;
    std::string stored;
    std::variant<CitiusCredentials, std::string> expected;  // the record, or a description part
  };
  // Every planted text carries kPassword, so the check on the failure message can search for it.
  const std::string pw(kPassword);
  const Row rows[] = {
      {"password before username", R"({"password":")" + pw + R"(","username":"ana"})",
       CitiusCredentials{"ana", pw}},
      {"unknown keys of any value skipped",
       R"({"x":{"username":1,"password":[{"a":null}]},"username":"ana","y":[1,2.5,true,null,"s"],"password":")" +
           pw + R"(","z":null,"w":-3})",
       CitiusCredentials{"ana", pw}},
      {"unknown key twice is fine", R"({"n":1,"n":2,"username":"ana","password":")" + pw + R"("})",
       CitiusCredentials{"ana", pw}},
      {"JSON white space around and between tokens",
       " \t\r\n{ \"username\" :\n\"ana\" ,\t\"password\"\r: \"" + pw + "\" } \n\t",
       CitiusCredentials{"ana", pw}},
      {"escaped key names the field", R"({"user\u006eame":"\u00e1na","password":")" + pw + R"("})",
       CitiusCredentials{"ána", pw}},
      {"empty strings as stored", R"({"username":"","password":""})", CitiusCredentials{"", ""}},

      {"password missing", R"({"username":"ana"})", "missing field `password`"},
      {"username missing", R"({"password":")" + pw + R"("})", "missing field `username`"},
      {"keys match letter case exactly", R"({"Username":"ana","password":")" + pw + R"("})",
       "missing field `username`"},
      {"username a number", R"({"username":42,"password":")" + pw + R"("})",
       "invalid type: integer"},
      {"username null", R"({"username":null,"password":")" + pw + R"("})", "invalid type: null"},
      {"password an object", R"({"username":"ana","password":{"v":")" + pw + R"("}})",
       "invalid type: map"},
      {"username twice", R"({"username":"ana","password":")" + pw + R"(","username":"bob"})",
       "duplicate field `username`"},
      {"trailing text", R"({"username":"ana","password":")" + pw + R"("} x)",
       "trailing characters"},
      {"second object", R"({"username":"ana","password":")" + pw + R"("}{})",
       "trailing characters"},
      {"a string where the object belongs", "\"" + pw + "\"", "struct CitiusCredentials"},
      {"an array where the object belongs", R"([")" + pw + R"("])", "struct CitiusCredentials"},
      {"truncated", R"({"username":"ana","password":")" + pw, "end of input"},
      {"empty text", "", "end of input"},
      {"byte-order mark", "\xEF\xBB\xBF{\"username\":\"ana\",\"password\":\"" + pw + "\"}",
       "line 1 column 1"},
      {"comment", R"({"username":"ana",/*c*/"password":")" + pw + R"("})", "syntax error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    plant_credentials(row.stored);
    auto loaded = secrets::load();
    // The variant picks the branch: a CitiusCredentials value means the text must load as that
    // record, and a string means the load must fail.
    if (const auto* expected = std::get_if<CitiusCredentials>(&row.expected)) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->username, expected->username);
      EXPECT_EQ((*loaded)->password, expected->password);
    } else {
      ASSERT_FALSE(loaded.has_value());
      const std::string& message = loaded.error().message;
      EXPECT_EQ(loaded.error().code, CitiusErrorCode::UnexpectedResponse);
      // A parse failure is reported as a fixed prefix plus a description, which must contain the
      // row's part, for example "missing field `password`".
      EXPECT_TRUE(message.starts_with("failed to parse stored credentials: ")) << message;
      EXPECT_NE(message.find(std::get<std::string>(row.expected)), std::string::npos) << message;
      // The description must never quote the stored secret, even when the secret sits inside the
      // rejected value, as in the string and array rows.
      EXPECT_EQ(message.find(kPassword), std::string::npos)
          << "message quotes the password: " << message;
      // Still stored as it was, and the next read fails the same way.
      EXPECT_EQ(stored_credentials(), row.stored);
      auto again = secrets::load();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message, message);
    }
  }
}

// fetchUnread is optional and false when absent. Only true or false are accepted, while null,
// strings and numbers are refused. A key in another letter case is just an unknown key, so it also
// gives false.
TEST(Secrets, StoredPreferencesFollowTheReadingRules) {
  struct Row {
    const char* name;
    const char* stored;
    std::variant<bool, const char*> expected;  // fetchUnread, or a description part
  };
  const Row rows[] = {
      {"empty object", "{}", false},
      {"true", R"({"fetchUnread":true})", true},
      {"false", R"({"fetchUnread":false})", false},
      {"unknown keys skipped", R"({"a":{"fetchUnread":1},"fetchUnread":true,"b":[null]})", true},
      {"other letter case is an unknown key", R"({"fetchunread":true})", false},
      {"null", R"({"fetchUnread":null})", "invalid type: null"},
      {"a string", R"({"fetchUnread":"true"})", "invalid type: string"},
      {"a number", R"({"fetchUnread":1})", "invalid type: integer"},
      {"twice", R"({"fetchUnread":true,"fetchUnread":true})", "duplicate field `fetchUnread`"},
      {"trailing text", R"({"fetchUnread":true},)", "trailing characters"},
      {"an array", "[true]", "struct CitiusPreferences"},
      {"a boolean", "true", "struct CitiusPreferences"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    plant_preferences(row.stored);
    auto loaded = secrets::load_preferences();
    // A bool value is the expected fetchUnread; a string value is a part that the failure message
    // must contain.
    if (const bool* expected = std::get_if<bool>(&row.expected)) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_EQ(loaded->fetchUnread, *expected);
    } else {
      ASSERT_FALSE(loaded.has_value());
      const std::string& message = loaded.error().message;
      EXPECT_TRUE(message.starts_with("failed to parse stored preferences: ")) << message;
      EXPECT_NE(message.find(std::get<const char*>(row.expected)), std::string::npos) << message;
    }
  }
}

// For both values, save_preferences writes the single key with no blanks, and what it writes loads
// back unchanged.
TEST(Secrets, PreferencesAreStoredAsOneKeyObject) {
  for (const bool value : {true, false}) {
    ASSERT_TRUE(secrets::save_preferences({value}).has_value());
    EXPECT_EQ(stored_preferences(), value ? R"({"fetchUnread":true})" : R"({"fetchUnread":false})");
    auto loaded = secrets::load_preferences();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->fetchUnread, value);
  }
}

// A byte 0xFF is not valid UTF-8. Such text is reported under the prefix for a failed read, not
// the prefix used for parse failures above.
TEST(Secrets, StoredTextThatIsNotUtf8IsAReadFailure) {
  plant_credentials("{\"username\":\"a\xff\",\"password\":\"p\"}");
  auto loaded = secrets::load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message.starts_with("failed to read credentials: "))
      << loaded.error().message;
}

// A field that is not valid UTF-8 makes save fail at serialization, and no item is created.
TEST(Secrets, CredentialsThatAreNotUtf8CannotBeWritten) {
  auto saved = secrets::save({"ana",
                              "bad\xff"
                              "byte"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message.starts_with("failed to serialize credentials: "))
      << saved.error().message;
  // "bad" is part of the password, so finding it would mean the message leaks the password.
  EXPECT_EQ(saved.error().message.find("bad"), std::string::npos);
  EXPECT_EQ(stored_credentials(), std::nullopt);
}

// A locked keyring must fail at once: no unlock dialog, no wait, and never "not configured".
TEST(Secrets, LockedKeyringFailsWithoutPrompting) {
  // An item is stored first, so a failed read cannot be confused with a missing item: load must
  // report an error, not an empty optional.
  ASSERT_TRUE(secrets::save({"ana", "pw"}).has_value());
  keyring::lock_default_collection();

  // Each operation has its own message prefix, so a caller can tell which step failed.
  auto loaded = secrets::load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message.starts_with("failed to read credentials: "))
      << loaded.error().message;

  auto saved = secrets::save({"bob", "pw2"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message.starts_with("failed to save credentials: "))
      << saved.error().message;

  auto cleared = secrets::clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_TRUE(cleared.error().message.starts_with("failed to clear credentials: "))
      << cleared.error().message;

  auto preferences_saved = secrets::save_preferences({true});
  ASSERT_FALSE(preferences_saved.has_value());
  EXPECT_TRUE(preferences_saved.error().message.starts_with("failed to save preferences: "))
      << preferences_saved.error().message;
}

// The two entries are handles to separate items. Their errors carry a kind, and a missing item
// gives NoEntry rather than success.
TEST(Secrets, EntriesOpenForTheirOwnItems) {
  auto credentials = secrets::credentials_entry();
  ASSERT_TRUE(credentials.has_value()) << credentials.error().message;
  auto preferences = secrets::preferences_entry();
  ASSERT_TRUE(preferences.has_value()) << preferences.error().message;
  EXPECT_EQ(credentials->account(), "credentials");
  EXPECT_EQ(preferences->account(), "preferences");

  // Unlike load, which turns an absent item into an empty optional, get_secret reports NoEntry.
  auto missing = credentials->get_secret();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, secrets::EntryError::Kind::NoEntry);
  ASSERT_TRUE(credentials->set_secret("text").has_value());
  EXPECT_EQ(credentials->get_secret(), "text");
  // Setting the credentials item must not create or fill the preferences item.
  auto other_item = preferences->get_secret();
  ASSERT_FALSE(other_item.has_value());
  EXPECT_EQ(other_item.error().kind, secrets::EntryError::Kind::NoEntry);
  ASSERT_TRUE(credentials->remove().has_value());
  // Unlike secrets::clear, which succeeds when nothing is left, a second remove on an entry fails
  // with NoEntry.
  auto removed_twice = credentials->remove();
  ASSERT_FALSE(removed_twice.has_value());
  EXPECT_EQ(removed_twice.error().kind, secrets::EntryError::Kind::NoEntry);
}

namespace {

// Runs in a fresh process whose session bus address leads nowhere; returns the number of
// operations that did not fail as expected, each reported on standard error.
int check_every_operation_without_a_service() {
  // Nothing creates a socket at this path inside the temporary directory, so any attempt to reach
  // the session bus through it fails.
  testing_support::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "no-such-bus").string();
  // Set only in the process that EXPECT_EXIT runs this function in, so the process running the
  // other tests keeps its own address.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  int mismatches = 0;
  // A result counts as a mismatch if it succeeded, or if its message lacks the prefix, has nothing
  // after the prefix, or carries another code.
  auto expect_failure = [&](const char* operation, const auto& result, std::string_view prefix) {
    if (result.has_value()) {
      std::cerr << operation << " succeeded\n";
      ++mismatches;
    } else if (!result.error().message.starts_with(prefix) ||
               result.error().message.size() == prefix.size() ||
               result.error().code != CitiusErrorCode::UnexpectedResponse) {
      std::cerr << operation << " failed with: " << result.error().debug() << "\n";
      ++mismatches;
    }
  };
  // Each store has its own prefix: secure storage for credentials and preferences storage for
  // preferences. Load, save and clear share the credentials prefix.
  expect_failure("credentials_entry", secrets::credentials_entry(),
                 "failed to open secure storage: ");
  expect_failure("preferences_entry", secrets::preferences_entry(),
                 "failed to open preferences storage: ");
  expect_failure("load", secrets::load(), "failed to open secure storage: ");
  expect_failure("save", secrets::save({"ana", "pw"}), "failed to open secure storage: ");
  expect_failure("clear", secrets::clear(), "failed to open secure storage: ");
  expect_failure("load_preferences", secrets::load_preferences(),
                 "failed to open preferences storage: ");
  expect_failure("save_preferences", secrets::save_preferences({true}),
                 "failed to open preferences storage: ");
  // Validation comes before the store is opened, so even with no service a blank username gets the
  // usual refusal, not an open failure.
  auto refused = secrets::save({" ", "pw"});  // refused before the store is opened
  if (refused.has_value() || refused.error().message != "username and password are required") {
    std::cerr << "blank save was not refused as such\n";
    ++mismatches;
  }
  // Zero means every operation failed as expected, and it becomes the exit code that EXPECT_EXIT
  // checks.
  return mismatches;
}

}  // namespace

TEST(SecretsWithoutService, EveryOperationFailsWithItsMessage) {
  // A fresh process, so no connection made by another test is reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any standard error output, so only the exit code decides the result.
  // The lines written for each mismatch still show in the failure report.
  EXPECT_EXIT(std::exit(check_every_operation_without_a_service()), testing::ExitedWithCode(0), "");
}
