#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "services/service.hpp"

namespace dossarim::services {

// The shell's argument error for a key that is missing.
inline Json missing_argument(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// The shell's argument error for a key whose value does not decode.
inline Json invalid_argument(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

namespace detail {
inline std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      return "nothing";
    default:
      return "number";
  }
}
}  // namespace detail

// The value under `key` of the request's arguments, decoded strictly as T: a text must be a
// JSON string, a boolean a JSON boolean, an integer a JSON integer in range; Json takes any
// value, null included (its reader judges it). For every other T a null counts as missing.
// Other types decode through their nlohmann `from_json`. Fails with the shell's argument
// error naming the command and the key.
template <typename T>
std::expected<T, Json> arg(const Request& request, std::string_view key) {
  const auto it = request.args.find(key);
  if (it == request.args.end() || (it->is_null() && !std::is_same_v<T, Json>)) {
    return std::unexpected(missing_argument(request.command, key));
  }
  const Json& value = *it;
  auto wrong = [&](std::string_view expected) {
    return std::unexpected(
        invalid_argument(request.command, key,
                         "invalid type: " + std::string(detail::json_type_name(value)) +
                             ", expected " + std::string(expected)));
  };
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return wrong("a string");
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return wrong("a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!value.is_number_integer()) return wrong("an integer");
    if constexpr (std::is_unsigned_v<T>) {
      if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<T>::max())
        return static_cast<T>(value.get<std::uint64_t>());
      if (!value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
          static_cast<std::uint64_t>(value.get<std::int64_t>()) <= std::numeric_limits<T>::max())
        return static_cast<T>(value.get<std::int64_t>());
      return wrong("an unsigned integer in range");
    } else {
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return wrong("an integer in range");
      const auto n = value.get<std::int64_t>();
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        return wrong("an integer in range");
      return static_cast<T>(n);
    }
  } else {
    try {
      return value.get<T>();
    } catch (const Json::exception& error) {
      return std::unexpected(invalid_argument(request.command, key, error.what()));
    }
  }
}

// Like `arg`, but a missing key or null gives nullopt instead of an error.
template <typename T>
std::expected<std::optional<T>, Json> optional_arg(const Request& request, std::string_view key) {
  const auto it = request.args.find(key);
  if (it == request.args.end() || it->is_null()) return std::optional<T>{};
  auto value = arg<T>(request, key);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>{std::move(*value)};
}

}  // namespace dossarim::services
