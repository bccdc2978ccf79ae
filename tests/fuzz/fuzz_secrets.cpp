// Fuzzes the stored form of the credentials and the preference.
//
// Input: any bytes, read as a stored item of either record. Besides crashes and sanitizer
// reports, checks that whatever is read back is written and read again unchanged, and that
// any two texts (the input split at its first NUL) survive writing and reading as credentials,
// and that a refused text's description never quotes the password it holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "citius/secrets.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void round_trip(const citius::CitiusCredentials& credentials) {
  const auto text = citius::secrets::write_credentials(credentials);
  if (!text) return;  // texts that are not UTF-8 cannot be written
  const auto again = citius::secrets::read_credentials(*text);
  check(again.has_value());
  check(again->username == credentials.username && again->password == credentials.password);
}

// The "password" string of a JSON object text, when it has one long enough to recognise.
std::string password_in(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return {};
  const auto it = json.find("password");
  if (it == json.end() || !it->is_string()) return {};
  std::string password = it->get<std::string>();
  return password.size() >= 6 ? password : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto credentials = citius::secrets::read_credentials(input)) {
    round_trip(*credentials);
  } else if (const std::string password = password_in(input); !password.empty()) {
    check(credentials.error().find(password) == std::string::npos);
  }
  if (const auto preferences = citius::secrets::read_preferences(input)) {
    const auto text = citius::secrets::write_preferences(*preferences);
    check(text.has_value());
    const auto again = citius::secrets::read_preferences(*text);
    check(again.has_value() && again->fetchUnread == preferences->fetchUnread);
  }

  const std::size_t split = input.find('\0');
  if (split != std::string_view::npos) {
    round_trip({std::string(input.substr(0, split)), std::string(input.substr(split + 1))});
  }
  return 0;
}
