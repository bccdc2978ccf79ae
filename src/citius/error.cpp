/*
 * Turns error codes into their JSON and debug names, builds CitiusError values, and renders an
 * error's debug form, where debug() joins debug_name with the message quoted and escaped by
 * debug_quoted.
 */
#include "citius/error.hpp"

#include <cstdio>

namespace citius {

std::string_view json_name(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured:
      return "not_configured";
    case CitiusErrorCode::CaptchaRequired:
      return "captcha_required";
    case CitiusErrorCode::InvalidCredentials:
      return "invalid_credentials";
    case CitiusErrorCode::Network:
      return "network";
    case CitiusErrorCode::UnexpectedResponse:
      return "unexpected_response";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to the unexpected-response name.
  return "unexpected_response";
}

std::string_view debug_name(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured:
      return "NotConfigured";
    case CitiusErrorCode::CaptchaRequired:
      return "CaptchaRequired";
    case CitiusErrorCode::InvalidCredentials:
      return "InvalidCredentials";
    case CitiusErrorCode::Network:
      return "Network";
    case CitiusErrorCode::UnexpectedResponse:
      return "UnexpectedResponse";
  }
  // Same fallback as json_name, for a value that no case names.
  return "UnexpectedResponse";
}

CitiusError CitiusError::create(CitiusErrorCode code, std::string_view message) {
  return CitiusError{code, std::string(message)};
}

namespace {

// Quotes a text the way a debug form shows strings: backslash escapes for the quote,
// the backslash and control characters; everything else as is.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string CitiusError::debug() const {
  return "CitiusError { code: " + std::string(debug_name(code)) +
         ", message: " + debug_quoted(message) + " }";
}

}  // namespace citius
