#include "shell/bridge_message.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "shell/patterns.hpp"

namespace dossarim::shell {
namespace {

// Compares without stopping at the first difference, so timing says nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// A JavaScript test that the current document's origin is one of `origins`. Only the
// unforgeable `location` and the `===` operator are involved, so a page cannot bend it.
std::string origin_test(const std::vector<std::string>& origins) {
  if (origins.empty()) return "false";
  std::string test;
  for (const auto& origin : origins) {
    if (!test.empty()) test += " || ";
    test += "location.origin === " + Json(origin).dump();
  }
  return "(" + test + ")";
}

constexpr std::string_view kScriptHead = R"JS((function () {
  "use strict";
  if (!)JS";

constexpr std::string_view kScriptMiddle = R"JS() return;
  if (Object.prototype.hasOwnProperty.call(window, "__DESKTOP__")) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.dossarim;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const KEY = ")JS";

constexpr std::string_view kScriptTail = R"JS(";
  const handlers = new Map();
  let nextHandler = 1;

  function invoke(command, args) {
    let message;
    try {
      message = stringify({
        key: KEY, kind: "invoke", command: String(command),
        args: args === undefined ? {} : args,
      });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((text) => {
      const reply = parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, (error) => { throw String(error && error.message ? error.message : error); });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    const handlerId = nextHandler++;
    handlers.set(handlerId, handler);
    return invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId })
      .then((eventId) => () => {
        handlers.delete(handlerId);
        return invoke("plugin:event|unlisten", { event, eventId });
      }, (error) => {
        handlers.delete(handlerId);
        throw error;
      });
  }

  function deliver(event, targets, payloadText) {
    const payload = parse(payloadText);
    for (const [eventId, handlerId] of targets) {
      const handler = handlers.get(handlerId);
      if (!handler) continue;
      try {
        handler({ event, id: eventId, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__DESKTOP__", {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace

std::expected<InvokeMessage, MessageFault> parse_bridge_message(std::string_view text,
                                                                std::string_view key) {
  const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::unexpected(MessageFault::WrongKey);
  const auto key_it = message.find("key");
  if (key_it == message.end() || !key_it->is_string() ||
      !same_key(key_it->get_ref<const std::string&>(), key)) {
    return std::unexpected(MessageFault::WrongKey);
  }

  const auto kind = message.find("kind");
  const auto command = message.find("command");
  if (kind == message.end() || *kind != "invoke" || command == message.end() ||
      !command->is_string()) {
    return std::unexpected(MessageFault::Malformed);
  }
  InvokeMessage invoke{command->get<std::string>(), Json::object()};
  if (const auto args = message.find("args"); args != message.end()) {
    if (!args->is_object()) return std::unexpected(MessageFault::Malformed);
    invoke.args = *args;
  }
  return invoke;
}

std::expected<std::string, std::string> make_bridge_key() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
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
  const bool ip_literal = parsed->host.find(':') != std::string::npos;
  origin += ip_literal ? "[" + parsed->host + "]" : parsed->host;
  if (parsed->port && parsed->port != default_port(parsed->scheme)) {
    origin += ":" + std::to_string(*parsed->port);
  }
  return origin;
}

std::string bridge_script(std::string_view key, const std::vector<std::string>& origins) {
  std::string script;
  script.append(kScriptHead).append(origin_test(origins)).append(kScriptMiddle);
  script.append(key).append(kScriptTail);
  return script;
}

std::string delivery_script(const std::vector<std::string>& origins) {
  return "if (!" + origin_test(origins) +
         ") return;"
         "const bridge = window.__DESKTOP__;"
         "if (bridge) bridge.__deliver(event, JSON.parse(targets), payload);";
}

std::string reply_envelope(const Outcome& outcome) {
  const Json envelope = outcome ? Json{{"ok", true}, {"value", *outcome}}
                                : Json{{"ok", false}, {"error", outcome.error()}};
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dossarim::shell
