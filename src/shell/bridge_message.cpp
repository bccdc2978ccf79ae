/*
 * Screens and parses the messages that the page's script posts, and builds the script that writes
 * them. parse_bridge_message first passes a message's fixed opening and length through
 * screen_bridge_message, so the bounded JSON reader only runs on text that begins with the exact
 * head and a known key. The launch key, made by make_bridge_key and spliced into bridge_script,
 * yields an open message carrying the document's own keys. The document's key yields an invoke
 * message. reply_envelope makes the text that the injected invoke function parses to settle its
 * Promise.
 */
#include "shell/bridge_message.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "services/bounded_json.hpp"
#include "services/patterns.hpp"

namespace dossarim::shell {
namespace {

using services::default_port;
using services::JsonFault;
using services::parse_url;

// What every message of the page's script begins with, before the key.
constexpr std::string_view kOpeningHead = R"({"key":")";
// The head is eight bytes, so 8 + 64 + 1 = 73. This ties the literal to the header's
// kBridgeOpeningBytes at compile time.
static_assert(kOpeningHead.size() + kBridgeKeyLength + 1 == kBridgeOpeningBytes);

// Compares without stopping at the first difference, so timing says nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  // Every differing bit is OR-ed into diff, so one mismatched byte anywhere leaves it nonzero
  // without the loop ending early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Whether `rest` (what follows the opening's head) is `key` and its closing quote.
bool opens_with(std::string_view rest, std::string_view key) {
  // An empty key matches nothing, so no message counts as Invoke before a document has opened. The
  // rest must also hold one byte past the key for the closing quote: a 64-character key needs at
  // least 65 bytes.
  if (key.empty() || rest.size() <= key.size()) return false;
  // Both parts are always compared, so timing does not tell which one differs.
  const bool same = same_key(rest.substr(0, key.size()), key);
  // The bitwise & evaluates the quote test even when the key part already failed.
  return same & (rest[key.size()] == '"');
}

// A key as make_bridge_key and the injected script write them.
bool is_key_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Exactly 64 lower-case hex digits, as both key makers produce. Upper-case digits or any other
  // length make the message Malformed.
  return text.size() == kBridgeKeyLength && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// NotUtf8 has no fault of its own and is reported as NotJson.
MessageFault message_fault(JsonFault fault) {
  switch (fault) {
    case JsonFault::TooDeep:
      return MessageFault::TooDeep;
    case JsonFault::TooManyMembers:
      return MessageFault::TooManyMembers;
    case JsonFault::TooManyNodes:
      return MessageFault::TooManyNodes;
    case JsonFault::LoneSurrogate:
      return MessageFault::LoneSurrogate;
    case JsonFault::NotJson:
    case JsonFault::NotUtf8:
      return MessageFault::NotJson;
  }
  // Reached only by a value outside the enumerators.
  return MessageFault::NotJson;
}

// The command and args are moved out of `message`, which is left hollowed. A "kind" that is not
// the string "invoke" compares unequal and is Malformed. Missing args stay {}, while args that are
// present but not an object (null or an array, say) are Malformed.
std::expected<BridgeMessage, MessageFault> invoke_message(Json& message) {
  const auto kind = message.find("kind");
  const auto command = message.find("command");
  if (kind == message.end() || *kind != "invoke" || command == message.end() ||
      !command->is_string()) {
    return std::unexpected(MessageFault::Malformed);
  }
  InvokeMessage invoke{std::move(command->get_ref<std::string&>()), Json::object()};
  if (const auto args = message.find("args"); args != message.end()) {
    if (!args->is_object()) return std::unexpected(MessageFault::Malformed);
    invoke.args = std::move(*args);
  }
  return invoke;
}

// Both keys come from the page itself and are kept only when they have the exact key form;
// otherwise the opening is Malformed.
std::expected<BridgeMessage, MessageFault> open_message(Json& message) {
  const auto kind = message.find("kind");
  const auto document = message.find("document");
  const auto delivery = message.find("delivery");
  if (kind == message.end() || *kind != "open" || document == message.end() ||
      delivery == message.end() || !is_key_text(*document) || !is_key_text(*delivery)) {
    return std::unexpected(MessageFault::Malformed);
  }
  return OpenMessage{DocumentKeys{document->get<std::string>(), delivery->get<std::string>()}};
}

// A JavaScript test that the current document's origin is one of `origins`. Only the
// unforgeable `location` and the `===` operator are involved, so a page cannot bend it.
std::string origin_test(const std::vector<std::string>& origins) {
  // With no origins the injected script reads `if (!false) return;` and does nothing on every
  // page.
  if (origins.empty()) return "false";
  std::string test;
  for (const auto& origin : origins) {
    if (!test.empty()) test += " || ";
    // dump() writes the origin as a quoted, escaped JSON string, which is also a valid JavaScript
    // literal. Two origins A and B give (location.origin === "A" || location.origin === "B").
    test += "location.origin === " + Json(origin).dump();
  }
  return "(" + test + ")";
}

// The injected script. It runs before any script of the page and takes every built-in it uses
// later right away, so a page that replaces globals, prototypes, JSON, Function.prototype or
// toJSON afterwards changes nothing the keys go through: a key only ever meets primitive
// strings joined with `+` and the captured message handler, never an object a hook could see.
// Each document makes its own message key and delivery token and opens the bridge with them;
// they die with the document.
constexpr std::string_view kScriptHead = R"JS((function () {
  "use strict";
  if (!)JS";

// Follows the origin test. A second injection into the same window returns at the __DESKTOP__
// check, and every built-in used later is captured here before any page script runs.
constexpr std::string_view kScriptMiddle = R"JS() return;
  if (Object.prototype.hasOwnProperty.call(window, "__DESKTOP__")) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.dossarim;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const then = Function.prototype.call.bind(Promise.prototype.then);
  const reject = Promise.reject.bind(Promise);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const logError = console.error.bind(console);

  function randomKey() {
    const bytes = crypto.getRandomValues(new Uint8Array(32));
    const digits = "0123456789abcdef";
    let key = "";
    for (let i = 0; i < 32; i++) key += digits[bytes[i] >> 4] + digits[bytes[i] & 15];
    return key;
  }
  const documentKey = randomKey();
  const deliveryToken = randomKey();
  const handlers = Object.create(null);
  let nextHandler = 1;

  // The shell reads nothing of a message that does not begin with exactly {"key":"<key>".
  function invoke(command, args) {
    let request;
    try {
      const argsText = args === undefined ? "{}" : stringify(args);
      request = '{"key":"' + documentKey + '","kind":"invoke","command":' +
        stringify(toText(command)) + (argsText === undefined ? "" : ',"args":' + argsText) + "}";
    } catch (error) {
      return reject(toText(error));
    }
    return then(post(request), (text) => {
      if (typeof text !== "string") throw "the desktop shell did not take the request";
      const reply = parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, (error) => { throw toText(error && error.message ? error.message : error); });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return reject("handler must be a function");
    const handlerId = nextHandler++;
    handlers[handlerId] = handler;
    return then(invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId }),
      (eventId) => () => {
        delete handlers[handlerId];
        return invoke("plugin:event|unlisten", { event, eventId });
      }, (error) => {
        delete handlers[handlerId];
        throw error;
      });
  }

  function deliver(token, event, targetsText, payloadText) {
    if (token !== deliveryToken) return;
    const targets = parse(targetsText);
    const payload = parse(payloadText);
    for (let i = 0; i < targets.length; i++) {
      const handler = handlers[targets[i][1]];
      if (typeof handler !== "function") continue;
      try {
        handler({ event, id: targets[i][0], payload });
      } catch (error) {
        logError(error);
      }
    }
  }

  Object.defineProperty(window, "__DESKTOP__", {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
  post('{"key":")JS";

// The launch key is appended just before this, closing the opening into
// {"key":"<launch>","kind":"open","document":...,"delivery":...}. This is exactly the head that
// screen_bridge_message matches and the shape that open_message reads.
constexpr std::string_view kScriptTail =
    R"JS(","kind":"open","document":"' + documentKey + '","delivery":"' + deliveryToken + '"}');
})();
)JS";

}  // namespace

std::expected<MessageKind, MessageFault> screen_bridge_message(std::string_view opening,
                                                               std::size_t size,
                                                               const BridgeKeys& keys) {
  // The kind comes from which key matched, not from the message's own "kind" field.
  std::optional<MessageKind> kind;
  if (opening.starts_with(kOpeningHead)) {
    const std::string_view rest = opening.substr(kOpeningHead.size());
    // Both keys are always compared, so timing does not tell which one a text came close to.
    const bool document = opens_with(rest, keys.document);
    const bool launch = opens_with(rest, keys.launch);
    if (document) {
      kind = MessageKind::Invoke;
    } else if (launch) {
      kind = MessageKind::Open;
    }
  }
  // The key is checked before the size, so an oversized text without a key is still dropped
  // silently as WrongKey instead of drawing a TooLarge reply.
  if (!kind) return std::unexpected(MessageFault::WrongKey);
  // The bound is 64 << 20, which is 67,108,864 bytes.
  if (size > kMaxBridgeMessageBytes) return std::unexpected(MessageFault::TooLarge);
  return *kind;
}

std::expected<BridgeMessage, MessageFault> parse_bridge_message(std::string_view text,
                                                                const BridgeKeys& keys) {
  // substr clamps a short text to its own length, and opens_with then rejects it for being too
  // short.
  const auto kind = screen_bridge_message(text.substr(0, kBridgeOpeningBytes), text.size(), keys);
  if (!kind) return std::unexpected(kind.error());
  auto message = services::parse_json_bounded(text);
  if (!message) return std::unexpected(message_fault(message.error()));
  if (!message->is_object()) return std::unexpected(MessageFault::Malformed);
  // A document-keyed message whose "kind" is "open" goes to invoke_message and fails there as
  // Malformed, and the reverse case fails in open_message.
  return *kind == MessageKind::Open ? open_message(*message) : invoke_message(*message);
}

std::string describe(MessageFault fault) {
  switch (fault) {
    case MessageFault::WrongKey:
    case MessageFault::Malformed:
      return "malformed bridge message";
    case MessageFault::TooLarge:
      // Shifting by 20 turns the byte bound into whole MiB: 64.
      return "bridge message too large: more than " + std::to_string(kMaxBridgeMessageBytes >> 20) +
             " MiB";
    case MessageFault::TooManyMembers:
      return "bridge message too large: it " + describe(JsonFault::TooManyMembers);
    case MessageFault::TooManyNodes:
      return "bridge message too large: it " + describe(JsonFault::TooManyNodes);
    case MessageFault::TooDeep:
      return "malformed bridge message: it " + describe(JsonFault::TooDeep);
    case MessageFault::NotJson:
      return "malformed bridge message: it " + describe(JsonFault::NotJson);
    case MessageFault::LoneSurrogate:
      return "malformed bridge message: it " + describe(JsonFault::LoneSurrogate);
  }
  return "malformed bridge message";
}

// Half as many random bytes as key characters, because each byte becomes two hex digits.
std::expected<std::string, std::string> make_bridge_key() {
  std::array<unsigned char, kBridgeKeyLength / 2> bytes{};
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked for, so it is called again for the remainder. A call
  // interrupted by a signal (EINTR) is simply retried.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  // High nibble first, so the byte 0x3c becomes "3c". The result has the form that is_key_text
  // accepts.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 0x0f]);
  }
  return key;
}

std::optional<std::string> web_origin(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->has_authority || parsed->host.empty()) return std::nullopt;
  std::string origin = parsed->scheme + "://";
  // A host containing ':' is an IPv6 literal and gets its brackets back in the origin.
  const bool ip_literal = parsed->host.find(':') != std::string::npos;
  origin += ip_literal ? "[" + parsed->host + "]" : parsed->host;
  // The port is written only when it is present and differs from what default_port gives for the
  // scheme.
  if (parsed->port && parsed->port != default_port(parsed->scheme)) {
    origin += ":" + std::to_string(*parsed->port);
  }
  return origin;
}

// The launch key is spliced unescaped between quotes in the script, so it must hold no quote or
// backslash. make_bridge_key's hex text holds none.
std::string bridge_script(std::string_view launch_key, const std::vector<std::string>& origins) {
  std::string script;
  script.append(kScriptHead).append(origin_test(origins)).append(kScriptMiddle);
  script.append(launch_key).append(kScriptTail);
  return script;
}

std::vector<std::string> bridge_pages(const std::vector<std::string>& origins) {
  std::vector<std::string> pages;
  for (const auto& origin : origins) {
    auto parsed = parse_url(origin);
    // Origins that fail to parse or have no host are skipped without a word, so the list may be
    // shorter than `origins`.
    if (!parsed || !parsed->has_authority || parsed->host.empty()) continue;
    const bool ip_literal = parsed->host.find(':') != std::string::npos;
    // The port and any path are dropped. Origins that differ only by port give the same pattern,
    // and the script's origin test tells them apart.
    pages.push_back(parsed->scheme + "://" +
                    (ip_literal ? "[" + parsed->host + "]" : parsed->host) + "/*");
  }
  return pages;
}

std::string delivery_script(const std::vector<std::string>& origins) {
  // The text is a function body, since it uses `return` and the four parameter names. The origin
  // test runs again at each delivery, not only when the script was injected.
  return "if (!" + origin_test(origins) +
         ") return;"
         "const bridge = window.__DESKTOP__;"
         "if (bridge) bridge.__deliver(token, event, targets, payload);";
}

// The page's invoke function reads "ok" and then takes "value" or throws "error".
std::string reply_envelope(const Outcome& outcome) {
  const Json envelope = outcome ? Json{{"ok", true}, {"value", *outcome}}
                                : Json{{"ok", false}, {"error", outcome.error()}};
  // A compact dump, where -1 means no indentation. The replace handler substitutes invalid UTF-8
  // in strings instead of throwing, so a reply can always be sent.
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dossarim::shell
