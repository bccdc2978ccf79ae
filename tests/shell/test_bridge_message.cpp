#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/bridge_message.hpp"

using dossarim::shell::Json;
using dossarim::shell::MessageFault;
using dossarim::shell::parse_bridge_message;

namespace {
const std::string kKey(64, 'a');
}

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
    auto parsed = parse_bridge_message(row.text, kKey);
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
      kKey);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->command, "citius_save_credentials");
  EXPECT_EQ(parsed->args, (Json{{"username", " ana "}, {"password", "p\"w"}}));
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

TEST(BridgeMessage, ReplyEnvelopesTellSuccessFromFailure) {
  EXPECT_EQ(dossarim::shell::reply_envelope(Json{{"ok", true}}),
            R"({"ok":true,"value":{"ok":true}})");
  EXPECT_EQ(dossarim::shell::reply_envelope(std::unexpected(Json("boom"))),
            R"({"ok":false,"error":"boom"})");
  // Text that is not UTF-8 cannot break the envelope.
  EXPECT_EQ(dossarim::shell::reply_envelope(Json(std::string("a\xff"))),
            "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}
