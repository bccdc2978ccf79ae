#pragma once

// Reading the JSON arguments of a service command. Failures are the message the page gets.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/service.hpp"

namespace dossarim::services::args {

// The text member `key`; fails when it is missing or not text.
std::expected<std::string, std::string> text(const Json& args, std::string_view key);

// The text member `key` when present and not null; fails when it is something else.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& args,
                                                                     std::string_view key);

// The list of texts `key`; fails when missing or when an element is not text.
std::expected<std::vector<std::string>, std::string> texts(const Json& args, std::string_view key);

// `value` as a non-negative integer, if it is one (signed or unsigned JSON integer).
std::optional<std::uint64_t> as_unsigned(const Json& value);

// The unsigned integer member `key`; fails when missing, negative or not an integer.
std::expected<std::uint64_t, std::string> unsigned_int(const Json& args, std::string_view key);

// The member `key` of the object `args.options`, when both exist and it is not null.
const Json* option(const Json& args, std::string_view key);

// The boolean option `key` of `args.options`, `fallback` when absent; fails when not boolean.
std::expected<bool, std::string> flag(const Json& args, std::string_view key, bool fallback);

// Bytes given as a list of integers 0-255; fails on anything else.
std::expected<std::string, std::string> bytes(const Json& args, std::string_view key);

// A list of integers 0-255 holding `data`.
Json byte_list(std::string_view data);

// The header member `key`: an object of texts ({"Name": "value"}) or a list of [name, value]
// text pairs, in order; empty when absent or null. Fails on any other shape.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> headers(
    const Json& args, std::string_view key);

// The resource id member "rid".
std::expected<std::uint32_t, std::string> rid(const Json& args);

}  // namespace dossarim::services::args
