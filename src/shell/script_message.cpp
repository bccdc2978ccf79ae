/*
 * Turns a JavaScriptCore value from the page bridge into a BridgeMessage in two stages. First
 * comes a cheap screen of the text's length and opening through engine calls. Only a message that
 * passes is then converted in full to UTF-8 bytes and handed to parse_bridge_message.
 */
#include "shell/script_message.hpp"

#include <jsc/jsc.h>

#include <optional>
#include <string>
#include <string_view>

namespace dossarim::shell {
namespace {

// A message's length in UTF-16 code units (never more than its length in UTF-8 bytes) and its
// opening.
struct MessageHead {
  std::size_t length = 0;
  std::string opening;
};

std::optional<MessageHead> message_head(JSCValue* text) {
  g_autoptr(JSCValue) length = jsc_value_object_get_property(text, "length");
  // Both reads go through the engine: the length property and substring(0, kBridgeOpeningBytes),
  // so only the opening is copied out. A missing or non-number length, or a failed substring,
  // gives nullopt.
  if (length == nullptr || !jsc_value_is_number(length)) return std::nullopt;
  g_autoptr(JSCValue) opening =
      jsc_value_object_invoke_method(text, "substring", G_TYPE_INT, 0, G_TYPE_INT,
                                     static_cast<gint>(kBridgeOpeningBytes), G_TYPE_NONE);
  if (opening == nullptr || !jsc_value_is_string(opening)) return std::nullopt;
  g_autofree char* opening_text = jsc_value_to_string(opening);
  if (opening_text == nullptr) return std::nullopt;
  return MessageHead{static_cast<std::size_t>(jsc_value_to_double(length)), opening_text};
}

}  // namespace

std::expected<BridgeMessage, MessageFault> read_script_message(JSCValue* value,
                                                               const BridgeKeys& keys) {
  if (!jsc_value_is_string(value)) return std::unexpected(MessageFault::WrongKey);
  const auto head = message_head(value);
  if (!head) return std::unexpected(MessageFault::WrongKey);
  if (auto screened = screen_bridge_message(head->opening, head->length, keys); !screened) {
    return std::unexpected(screened.error());
  }
  // Reached only by a message the screen accepted; a failed conversion counts as NotJson.
  g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) return std::unexpected(MessageFault::NotJson);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return parse_bridge_message(std::string_view(data, size), keys);
}

}  // namespace dossarim::shell
