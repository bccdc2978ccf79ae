#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/bounded_json.hpp"
#include "shell/bridge_message.hpp"

using dossarim::services::Json;
using dossarim::shell::BridgeKeys;
using dossarim::shell::InvokeMessage;
using dossarim::shell::MessageFault;
using dossarim::shell::OpenMessage;
using dossarim::shell::parse_bridge_message;

namespace {
const std::string kKey(64, 'a');        // the current document's message key
const std::string kLaunch(64, 'c');     // the launch key
const BridgeKeys kKeys{kLaunch, kKey};  // both, as the shell holds them
}  // namespace

TEST(BridgeMessage, OnlyMessagesCarryingTheExactKeyAreRequests) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<MessageFault> fault;  // nullopt: a request
  };
  const std::string good_tail = R"(","kind":"invoke","command":"citius_get_status","args":{}})";
  const Row rows[] = {
      {"exact key", R"({"key":")" + kKey + good_tail, std::nullopt},
      {"no args", R"({"key":")" + kKey + R"(","kind":"invoke","command":"x"})", std::nullopt},
      {"no key", R"({"kind":"invoke","command":"x","args":{}})", MessageFault::WrongKey},
      {"other key", R"({"key":")" + std::string(64, 'b') + good_tail, MessageFault::WrongKey},
      {"key prefix", R"({"key":")" + kKey.substr(0, 63) + good_tail, MessageFault::WrongKey},
      {"longer key", R"({"key":")" + kKey + "a" + good_tail, MessageFault::WrongKey},
      {"key not text", R"({"key":1,"kind":"invoke","command":"x"})", MessageFault::WrongKey},
      {"not json", "citius_get_status", MessageFault::WrongKey},
      {"not an object", R"(["citius_get_status"])", MessageFault::WrongKey},
      {"wrong kind", R"({"key":")" + kKey + R"(","kind":"event","command":"x"})",
       MessageFault::Malformed},
      {"command not text", R"({"key":")" + kKey + R"(","kind":"invoke","command":7})",
       MessageFault::Malformed},
      {"args a list", R"({"key":")" + kKey + R"(","kind":"invoke","command":"x","args":[1]})",
       MessageFault::Malformed},
  };
  for (const auto& row : rows) {
    auto parsed = parse_bridge_message(row.text, kKeys);
    if (row.fault) {
      ASSERT_FALSE(parsed) << row.name;
      EXPECT_EQ(parsed.error(), *row.fault) << row.name;
    } else {
      EXPECT_TRUE(parsed) << row.name;
    }
  }
}

TEST(BridgeMessage, KeepsCommandAndArgumentsAsSent) {
  auto parsed = parse_bridge_message(
      R"({"key":")" + kKey +
          R"(","kind":"invoke","command":"citius_save_credentials","args":{"username":" ana ","password":"p\"w"}})",
      kKeys);
  ASSERT_TRUE(parsed);
  const auto& invoke = std::get<InvokeMessage>(*parsed);
  EXPECT_EQ(invoke.command, "citius_save_credentials");
  EXPECT_EQ(invoke.args, (Json{{"username", " ana "}, {"password", "p\"w"}}));
}

namespace {

// '['.repeat(n) + '1' + ']'.repeat(n)
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

std::string with_key(const std::string& key, const std::string& rest) {
  return R"({"key":")" + key + R"(",)" + rest + "}";
}

}  // namespace

TEST(BridgeMessage, TheKeyIsCheckedFirstThenSizeAndNesting) {
  struct Row {
    const char* name;
    std::string text;
    MessageFault fault;
  };
  const std::string deep = R"({"x":)" + nested(100'000) + "}";
  const std::string huge(dossarim::shell::kMaxBridgeMessageBytes, ' ');
  const std::string invoke = R"("kind":"invoke","command":"plugin:store|set","args":)";
  // Just over the member and node bounds: an object of numbered members, a list of lists.
  std::string many_members = "{";
  for (std::size_t i = 0; i <= dossarim::services::kMaxJsonMembers; ++i) {
    many_members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  }
  many_members += "}";
  std::string many_nodes = "[[]";
  for (std::size_t i = 0; i < dossarim::services::kMaxJsonNodes / 4; ++i) many_nodes += ",[]";
  many_nodes += "]";
  const Row rows[] = {
      {"deep, no key", deep, MessageFault::WrongKey},
      {"deep before the key", R"({"x":)" + nested(100'000) + R"(,"key":")" + kKey + R"("})",
       MessageFault::WrongKey},
      {"deep, wrong key", with_key(std::string(64, 'b'), invoke + deep), MessageFault::WrongKey},
      {"deep, document key", with_key(kKey, invoke + deep), MessageFault::TooDeep},
      {"one level too deep", with_key(kKey, invoke + R"({"value":)" + nested(127) + "}"),
       MessageFault::TooDeep},
      {"huge, no key", R"({"kind":"invoke","x":")" + huge + R"("})", MessageFault::WrongKey},
      {"huge, wrong key", with_key(std::string(64, 'b'), R"("x":")" + huge + R"(")"),
       MessageFault::WrongKey},
      {"huge, document key", with_key(kKey, invoke + R"({"x":")" + huge + R"("})"),
       MessageFault::TooLarge},
      {"many members, no key", R"({"kind":"invoke","args":)" + many_members + "}",
       MessageFault::WrongKey},
      {"many members, document key", with_key(kKey, invoke + many_members),
       MessageFault::TooManyMembers},
      {"many nodes, wrong key", with_key(std::string(64, 'b'), invoke + many_nodes),
       MessageFault::WrongKey},
      {"many nodes, document key", with_key(kKey, invoke + R"({"value":)" + many_nodes + "}"),
       MessageFault::TooManyNodes},
      {"lone surrogate, no key", R"({"kind":"invoke","x":"\ud800"})", MessageFault::WrongKey},
      {"lone surrogate, document key", with_key(kKey, invoke + R"({"password":"a\ud800"})"),
       MessageFault::LoneSurrogate},
      {"cut short after the key", R"({"key":")" + kKey + R"(","kind":"inv)", MessageFault::NotJson},
      {"launch key on a request", with_key(kLaunch, invoke + "{}"), MessageFault::Malformed},
      {"document key opening",
       with_key(kKey, R"("kind":"open","document":")" + kKey + R"(","delivery":")" + kKey + R"(")"),
       MessageFault::Malformed},
      {"opening with a short key",
       with_key(kLaunch, R"("kind":"open","document":"abc","delivery":")" + kKey + R"(")"),
       MessageFault::Malformed},
  };
  for (const auto& row : rows) {
    auto parsed = parse_bridge_message(row.text, kKeys);
    ASSERT_FALSE(parsed) << row.name;
    EXPECT_EQ(parsed.error(), row.fault) << row.name;
  }
  // As deep as a request may be: the message, its arguments and 126 levels of value.
  EXPECT_TRUE(
      parse_bridge_message(with_key(kKey, invoke + R"({"value":)" + nested(126) + "}"), kKeys));
}

TEST(BridgeMessage, OnlyTheExactOpeningIsReadBeforeAMessageIsKnownToBeOurs) {
  using dossarim::shell::kBridgeOpeningBytes;
  using dossarim::shell::kMaxBridgeMessageBytes;
  using dossarim::shell::MessageKind;
  using dossarim::shell::screen_bridge_message;
  struct Row {
    const char* name;
    std::string opening;  // the message's first bytes (all of them if fewer)
    std::size_t size;     // the message's length
    BridgeKeys keys;
    std::expected<MessageKind, MessageFault> screened;
  };
  const auto wrong = std::unexpected(MessageFault::WrongKey);
  const auto too_large = std::unexpected(MessageFault::TooLarge);
  const std::string document = R"({"key":")" + kKey + R"(")";
  const std::string launch = R"({"key":")" + kLaunch + R"(")";
  const std::size_t over = kMaxBridgeMessageBytes + 1;
  const Row rows[] = {
      {"document key", document, 200, kKeys, MessageKind::Invoke},
      {"launch key", launch, 200, kKeys, MessageKind::Open},
      {"at the size bound", document, kMaxBridgeMessageBytes, kKeys, MessageKind::Invoke},
      {"over the size bound", document, over, kKeys, too_large},
      {"launch key, over the size bound", launch, over, kKeys, too_large},
      {"no key, over the size bound", R"({"kind":"invoke","command":"x")", over, kKeys, wrong},
      {"wrong key, a gibibyte", R"({"key":")" + std::string(64, 'b') + R"(")", std::size_t{1} << 30,
       kKeys, wrong},
      {"document key before any document opened", document, 200, {kLaunch, ""}, wrong},
      {"a space after the brace", R"({ "key":")" + kKey + R"(")", 200, kKeys, wrong},
      {"spaces around the colon", R"({"key" : ")" + kKey + R"(")", 200, kKeys, wrong},
      {"the key escaped", R"({"key":"\u0061)" + kKey.substr(1) + R"(")", 200, kKeys, wrong},
      {"the key in capitals", R"({"key":")" + std::string(64, 'A') + R"(")", 200, kKeys, wrong},
      {"a longer key", R"({"key":")" + kKey + "a", 200, kKeys, wrong},
      {"the opening cut short", document.substr(0, kBridgeOpeningBytes - 1),
       kBridgeOpeningBytes - 1, kKeys, wrong},
      {"empty", "", 0, kKeys, wrong},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(screen_bridge_message(row.opening, row.size, row.keys), row.screened) << row.name;
  }
}

TEST(BridgeMessage, NoKeyOpensWhileNoDocumentHasOpenedTheBridge) {
  const BridgeKeys before_open{kLaunch, ""};
  for (const std::string& key : {std::string(), kKey}) {
    auto parsed =
        parse_bridge_message(with_key(key, R"("kind":"invoke","command":"x")"), before_open);
    ASSERT_FALSE(parsed) << key;
    EXPECT_EQ(parsed.error(), MessageFault::WrongKey) << key;
  }
  const std::string token(64, 'd');
  auto opened = parse_bridge_message(with_key(kLaunch, R"("kind":"open","document":")" + kKey +
                                                           R"(","delivery":")" + token + R"(")"),
                                     before_open);
  ASSERT_TRUE(opened);
  const auto& open = std::get<OpenMessage>(*opened);
  EXPECT_EQ(open.keys.message_key, kKey);
  EXPECT_EQ(open.keys.delivery_token, token);
}

TEST(BridgeMessage, RefusalsSayWhatIsWrong) {
  using dossarim::shell::describe;
  EXPECT_EQ(describe(MessageFault::Malformed), "malformed bridge message");
  EXPECT_EQ(describe(MessageFault::TooLarge), "bridge message too large: more than 64 MiB");
  EXPECT_EQ(describe(MessageFault::TooManyMembers),
            "bridge message too large: it has an object with more than 1048576 members");
  EXPECT_EQ(describe(MessageFault::TooManyNodes),
            "bridge message too large: it holds more than 8388608 nodes (a number, true, false or "
            "null is one; a string, an array, an object or a member four)");
  EXPECT_EQ(describe(MessageFault::TooDeep),
            "malformed bridge message: it is nested deeper than 128 levels");
  EXPECT_EQ(describe(MessageFault::NotJson), "malformed bridge message: it is not JSON text");
  EXPECT_EQ(describe(MessageFault::LoneSurrogate),
            "malformed bridge message: it holds a string with a lone UTF-16 surrogate (half of a "
            "pair), which is not text");
}

TEST(BridgeMessage, KeysAreFreshAndTheScriptCarriesOnlyItsOwn) {
  auto a = dossarim::shell::make_bridge_key();
  auto b = dossarim::shell::make_bridge_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  const std::string script = dossarim::shell::bridge_script(*a, {"http://localhost:3001"});
  EXPECT_NE(script.find(*a), std::string::npos);
  EXPECT_EQ(script.find(*b), std::string::npos);
}

TEST(BridgeMessage, WebOriginIsWrittenAsThePageSeesIt) {
  struct Row {
    const char* name;
    const char* url;
    std::optional<std::string> origin;
  };
  const Row rows[] = {
      {"root", "https://app.dossarim.pt/", "https://app.dossarim.pt"},
      {"no path", "https://app.dossarim.pt", "https://app.dossarim.pt"},
      {"default port dropped", "https://app.dossarim.pt:443/x?y#z", "https://app.dossarim.pt"},
      {"other port kept", "https://app.dossarim.pt:8443/", "https://app.dossarim.pt:8443"},
      {"development server", "http://localhost:3001/", "http://localhost:3001"},
      {"http default port", "http://localhost:80/", "http://localhost"},
      {"case folded", "HTTPS://App.Dossarim.PT/", "https://app.dossarim.pt"},
      {"IPv6 literal", "http://[::1]:3001/", "http://[::1]:3001"},
      {"no host", "mailto:ana@exemplo.pt", std::nullopt},
      {"not a URL", "index.html", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(dossarim::shell::web_origin(row.url), row.origin) << row.name;
  }
}

TEST(BridgeMessage, TheScriptIsGivenOnlyToPagesOfTheBridgeHosts) {
  using dossarim::shell::bridge_pages;
  EXPECT_EQ(bridge_pages({"https://app.dossarim.pt", "http://localhost:3001"}),
            (std::vector<std::string>{"https://app.dossarim.pt/*", "http://localhost/*"}));
  EXPECT_EQ(bridge_pages({"http://[::1]:3001"}), (std::vector<std::string>{"http://[::1]/*"}));
  EXPECT_TRUE(bridge_pages({}).empty());
}

TEST(BridgeMessage, ReplyEnvelopesTellSuccessFromFailure) {
  EXPECT_EQ(dossarim::shell::reply_envelope(Json{{"ok", true}}),
            R"({"ok":true,"value":{"ok":true}})");
  EXPECT_EQ(dossarim::shell::reply_envelope(std::unexpected(Json("boom"))),
            R"({"ok":false,"error":"boom"})");
  // Text that is not UTF-8 cannot break the envelope.
  EXPECT_EQ(dossarim::shell::reply_envelope(Json(std::string("a\xff"))),
            "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}
