#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "services/service.hpp"

namespace dossarim::shell {

// The services' types that this part of the shell works with.
using services::Json;
using services::Outcome;

// The name under which the page reaches the shell (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandlerName = "dossarim";

// The largest bridge message read (files written through the bridge travel as lists of
// numbers, so the bound is generous); a larger one with a valid key is refused.
inline constexpr std::size_t kMaxBridgeMessageBytes = std::size_t{64} << 20;

// The length of every key: 32 random bytes as lower-case hex.
inline constexpr std::size_t kBridgeKeyLength = 64;

// The length of the fixed opening of every message the page's script writes, {"key":"<key>"
// (eight bytes, the key, a quote): no message is ours unless it begins with exactly these.
inline constexpr std::size_t kBridgeOpeningBytes = 8 + kBridgeKeyLength + 1;

// The keys a message may carry: the launch key, written into the injected script, only opens
// the bridge of a new document; every request carries the key of the document that opened.
struct BridgeKeys {
  std::string_view launch;
  std::string_view document;  // empty while no document of ours has opened the bridge
};

// The two secrets of one document's bridge, made by the document itself as it starts:
// its requests carry the message key, and events are handed to it only with the token.
struct DocumentKeys {
  std::string message_key;
  std::string delivery_token;
};

// A page request to run a command.
struct InvokeMessage {
  std::string command;
  Json args = Json::object();
};

// A new document opening its bridge, {"key": launch, "kind": "open", "document": k,
// "delivery": t}.
struct OpenMessage {
  DocumentKeys keys;
};

using BridgeMessage = std::variant<InvokeMessage, OpenMessage>;

// Which message a key opens: a request (the document's key) or a new document's opening (the
// launch key).
enum class MessageKind { Invoke, Open };

// Why a message is not taken.
enum class MessageFault {
  WrongKey,        // no valid key: dropped without a word
  Malformed,       // valid key, but not a request of the bridge's shape
  TooLarge,        // valid key, more than kMaxBridgeMessageBytes
  TooManyMembers,  // valid key, an object with more than kMaxJsonMembers members
  TooManyNodes,    // valid key, more than kMaxJsonNodes nodes
  TooDeep,         // valid key, nested deeper than kMaxJsonDepth
  NotJson,         // valid key, but the rest is not JSON text
  LoneSurrogate,   // valid key, a string holds half of a UTF-16 surrogate pair
};

// Decides, from a message's length and its first bytes alone, whether it is ours: WrongKey
// unless `opening` begins with exactly {"key":"<key>" (no space, the key compared in constant
// time), then TooLarge when `size` passes kMaxBridgeMessageBytes. `opening` needs no more than
// kBridgeOpeningBytes; `size` may be a lower bound of the length in bytes.
std::expected<MessageKind, MessageFault> screen_bridge_message(std::string_view opening,
                                                               std::size_t size,
                                                               const BridgeKeys& keys);

// Reads one bridge message, {"key": k, "kind": "invoke", "command": c, "args": {...}} ("args"
// may be left out, meaning {}) or an open message, as the page's script writes them: the key
// first, without spaces. The message is screened first (screen_bridge_message), so nothing of
// a message without a valid key is read; then the rest is read with its nesting, members and
// nodes bounded. Fails with WrongKey unless the key is the document's (for "invoke") or the
// launch key (for "open"); with one of the other faults when the rest is not a request.
std::expected<BridgeMessage, MessageFault> parse_bridge_message(std::string_view text,
                                                                const BridgeKeys& keys);

// The error the page gets for a message refused with `fault` (any fault but WrongKey).
std::string describe(MessageFault fault);

// A fresh random key: 32 random bytes as hex. Fails only when the system's random source does.
std::expected<std::string, std::string> make_bridge_key();

// The web origin of an absolute URL as a page's `location.origin` writes it:
// "<scheme>://<host>[:<port>]", scheme and host lower-cased, the scheme's default port left
// out. Nullopt for a URL without a host.
std::optional<std::string> web_origin(std::string_view url);

// The script injected at document start into the top frame. On a page of one of `origins`
// it defines window.__DESKTOP__ and opens the bridge with `launch_key` and keys of the
// document's own; on any other page it does nothing, so no key reaches a page of another
// origin. No function of the page, whatever it replaces, ever sees a key.
std::string bridge_script(std::string_view launch_key, const std::vector<std::string>& origins);

// The pages the injected script is given to at all, as WebKit's URL patterns: those of the
// hosts of `origins` ("<scheme>://<host>/*"; the patterns cannot name a port, which the
// script's own origin test checks). Pages of other hosts never hold the script or its key.
std::vector<std::string> bridge_pages(const std::vector<std::string>& origins);

// The body of the function that hands one event to the page (arguments `token`, `event`,
// `targets` and `payload`). The document takes it only with its own delivery token, and a
// document whose origin is not one of `origins` is given nothing, even one that defines its
// own window.__DESKTOP__.
std::string delivery_script(const std::vector<std::string>& origins);

// The success and failure envelopes that settle the page's Promise.
std::string reply_envelope(const Outcome& outcome);

}  // namespace dossarim::shell
