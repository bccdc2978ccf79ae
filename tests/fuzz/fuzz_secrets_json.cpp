// Feeds arbitrary stored texts to the readers of the two Keychain items and checks what the
// store relies on: a text that reads back is written again in the one stored form, and that
// form reads back to the same values; a refusal never quotes the stored text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "citius/secrets.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The "password" string of a JSON object text, when it has one long enough to recognise.
std::string password_in(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return {};
  auto it = json.find("password");
  if (it == json.end() || !it->is_string()) return {};
  std::string password = it->get<std::string>();
  return password.size() >= 6 ? password : std::string();
}

void check_credentials(std::string_view text) {
  auto read = citius::secrets::read_credentials(text);
  if (!read) {
    // Failures are descriptions for people; a stored password never shows up in one.
    require(!read.error().empty());
    if (std::string password = password_in(text); !password.empty()) {
      require(read.error().find(password) == std::string::npos);
    }
    return;
  }
  auto written = citius::secrets::write_credentials(*read);
  if (!written) return;  // a text that is not valid UTF-8 is refused on writing
  auto again = citius::secrets::read_credentials(*written);
  require(again.has_value());
  require(again->username == read->username && again->password == read->password);
  require(citius::secrets::write_credentials(*again) == written);
}

void check_preferences(std::string_view text) {
  auto read = citius::secrets::read_preferences(text);
  if (!read) return;
  auto written = citius::secrets::write_preferences(*read);
  require(written.has_value());
  auto again = citius::secrets::read_preferences(*written);
  require(again.has_value() && again->fetchUnread == read->fetchUnread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_credentials(text);
  check_preferences(text);
  return 0;
}
