/*
 * Checks that each CitiusErrorCode has a snake_case JSON name and a CamelCase debug name.
 * CitiusError::debug() prints the code, then the message quoted, with quotes and newlines escaped.
 */
#include <gtest/gtest.h>

#include "citius/error.hpp"

using citius::CitiusError;
using citius::CitiusErrorCode;

TEST(Error, JsonNamesAreSnakeCase) {
  struct Row {
    CitiusErrorCode code;
    const char* json;
    const char* debug;
  };
  const Row rows[] = {
      {CitiusErrorCode::NotConfigured, "not_configured", "NotConfigured"},
      {CitiusErrorCode::CaptchaRequired, "captcha_required", "CaptchaRequired"},
      {CitiusErrorCode::InvalidCredentials, "invalid_credentials", "InvalidCredentials"},
      {CitiusErrorCode::Network, "network", "Network"},
      {CitiusErrorCode::UnexpectedResponse, "unexpected_response", "UnexpectedResponse"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(citius::json_name(row.code), row.json);
    EXPECT_EQ(citius::debug_name(row.code), row.debug);
  }
}

TEST(Error, DebugFormListsCodeThenQuotedMessage) {
  auto error = CitiusError::create(CitiusErrorCode::Network, "network error: \"timed\" out\n");
  EXPECT_EQ(error.debug(),
            "CitiusError { code: Network, message: \"network error: \\\"timed\\\" out\\n\" }");
}
