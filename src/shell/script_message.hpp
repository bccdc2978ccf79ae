#pragma once

// Page bridge messages as the script engine hands them over: a JavaScriptCore value of the
// shell's own script context, which no page script reaches. Needs JavaScriptCore only, no
// display.

#include <expected>

#include "shell/bridge_message.hpp"

struct _JSCValue;

namespace dossarim::shell {

// Reads the message `value` holds. Before anything else only its length and its opening are
// read out of the engine (screen_bridge_message), so a message that is not ours costs next to
// nothing whatever its size; a message that is ours is converted out of the engine once (its
// API gives no view of the text) and read in place (parse_bridge_message). A value that is not
// text is not ours (WrongKey). A lone surrogate cuts the conversion short, so it shows as
// NotJson.
std::expected<BridgeMessage, MessageFault> read_script_message(_JSCValue* value,
                                                               const BridgeKeys& keys);

}  // namespace dossarim::shell
