#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/service.hpp"

namespace dossarim::shell {

// The name under which the page reaches the shell (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandlerName = "dossarim";

// A page request to run a command.
struct InvokeMessage {
  std::string command;
  Json args = Json::object();
};

// Why a message is not a request.
enum class MessageFault {
  WrongKey,   // not sent by the top frame's bridge: dropped without a word
  Malformed,  // sent with the key but not a well-formed request: answered with an error
};

// Reads one bridge message, {"key": k, "kind": "invoke", "command": c, "args": {...}}.
// Fails with WrongKey unless it is a JSON object whose "key" equals `key`; with Malformed
// when the rest is not a request ("args" may be left out, meaning {}).
std::expected<InvokeMessage, MessageFault> parse_bridge_message(std::string_view text,
                                                                std::string_view key);

// A fresh per-launch bridge key: 32 random bytes as hex. Fails only when the system's
// random source does.
std::expected<std::string, std::string> make_bridge_key();

// The web origin of an absolute URL as a page's `location.origin` writes it:
// "<scheme>://<host>[:<port>]", scheme and host lower-cased, the scheme's default port left
// out. Nullopt for a URL without a host.
std::optional<std::string> web_origin(std::string_view url);

// The script injected at document start into the top frame. On a page of one of `origins`
// it defines window.__DESKTOP__; on any other page it does nothing, so the key never reaches
// a page of another origin.
std::string bridge_script(std::string_view key, const std::vector<std::string>& origins);

// The body of the function that hands one event to the page (arguments `event`, `targets`
// and `payload`). It gives nothing to a document whose origin is not one of `origins`, even
// one that defines its own window.__DESKTOP__.
std::string delivery_script(const std::vector<std::string>& origins);

// The success and failure envelopes that settle the page's Promise.
std::string reply_envelope(const Outcome& outcome);

}  // namespace dossarim::shell
