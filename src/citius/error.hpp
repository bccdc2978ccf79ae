#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace citius {

// The kind of a failure. Declaration order is part of the contract.
enum class CitiusErrorCode {
  NotConfigured,
  CaptchaRequired,
  InvalidCredentials,
  Network,
  UnexpectedResponse,
};

// The snake_case JSON name of a code ("not_configured", ...).
std::string_view json_name(CitiusErrorCode code);

// The value's own name ("NotConfigured", ...), as the debug form prints it.
std::string_view debug_name(CitiusErrorCode code);

// The one error type of the integration: a code and an English message for people.
struct CitiusError {
  CitiusErrorCode code;
  std::string message;

  static CitiusError create(CitiusErrorCode code, std::string_view message);

  // `CitiusError { code: Network, message: "..." }`, the message quoted and escaped.
  std::string debug() const;

  bool operator==(const CitiusError&) const = default;
};

template <typename T>
using Result = std::expected<T, CitiusError>;

// Shorthands for the two codes most failure sites use.
inline std::unexpected<CitiusError> unexpected_response(std::string message) {
  return std::unexpected(CitiusError{CitiusErrorCode::UnexpectedResponse, std::move(message)});
}
inline std::unexpected<CitiusError> fail(CitiusErrorCode code, std::string message) {
  return std::unexpected(CitiusError{code, std::move(message)});
}

}  // namespace citius
