/*
 * Reads typed members from a command's JSON arguments, each reader returning either the value or
 * the message the page receives. member looks keys up only inside an object, so non-object
 * arguments behave as if every key were missing. missing and wrong build the two message forms.
 * Most readers treat null as absent; option and flag look one level down, in "options"; rid
 * narrows unsigned_int to 32 bits.
 */
#include "services/service_args.hpp"

#include <limits>

namespace dossarim::services::args {
namespace {

std::string missing(std::string_view key) {
  return "missing required argument `" + std::string(key) + "`";
}
std::string wrong(std::string_view key, std::string_view what) {
  return "argument `" + std::string(key) + "` must be " + std::string(what);
}
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object` and stays valid only while that JSON lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> text(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  // Null counts as missing: {"path": null} fails with "missing required argument `path`".
  if (!value || value->is_null()) return std::unexpected(missing(key));
  if (!value->is_string()) return std::unexpected(wrong(key, "a string"));
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& args,
                                                                     std::string_view key) {
  const Json* value = member(args, key);
  // Absent and null both succeed with an empty optional, unlike text.
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(wrong(key, "a string"));
  return value->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> texts(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (!value || value->is_null()) return std::unexpected(missing(key));
  if (!value->is_array()) return std::unexpected(wrong(key, "a list of strings"));
  std::vector<std::string> out;
  for (const auto& item : *value) {
    // One non-text element fails the whole list; no partial list is returned.
    if (!item.is_string()) return std::unexpected(wrong(key, "a list of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::uint64_t> as_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Reached only for signed integers, since unsigned ones returned above; -1, 3.0 and "3" all give
  // nullopt.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::expected<std::uint64_t, std::string> unsigned_int(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (!value || value->is_null()) return std::unexpected(missing(key));
  auto number = as_unsigned(*value);
  if (!number) return std::unexpected(wrong(key, "a non-negative integer"));
  return *number;
}

const Json* option(const Json& args, std::string_view key) {
  const Json* options = member(args, "options");
  if (!options) return nullptr;
  const Json* value = member(*options, key);
  // A null option counts as absent, so flag returns its fallback for {"options": {"x": null}}.
  return value && !value->is_null() ? value : nullptr;
}

std::expected<bool, std::string> flag(const Json& args, std::string_view key, bool fallback) {
  const Json* value = option(args, key);
  if (!value) return fallback;
  if (!value->is_boolean())
    return std::unexpected(wrong("options." + std::string(key), "a boolean"));
  return value->get<bool>();
}

std::expected<std::string, std::string> bytes(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (!value || value->is_null()) return std::unexpected(missing(key));
  if (!value->is_array()) return std::unexpected(wrong(key, "a list of bytes"));
  std::string out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto byte = as_unsigned(item);
    // [72, 256] fails at 256, and a negative or fractional element fails inside as_unsigned.
    if (!byte || *byte > 255) return std::unexpected(wrong(key, "a list of bytes"));
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

Json byte_list(std::string_view data) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(data.size());
  // Iterating as unsigned char makes byte 0xFF list as 255, not -1.
  for (unsigned char c : data) list.emplace_back(c);
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> headers(
    const Json& args, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* value = member(args, key);
  if (!value || value->is_null()) return out;
  const auto bad = [&] { return std::unexpected(wrong(key, "an object of strings")); };
  if (value->is_object()) {
    // Pairs come out in the object's stored key order; only the list form can repeat a header
    // name.
    for (const auto& [name, text] : value->items()) {
      if (!text.is_string()) return bad();
      out.emplace_back(name, text.get<std::string>());
    }
    return out;
  }
  if (!value->is_array()) return bad();
  for (const auto& pair : *value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return bad();
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

std::expected<std::uint32_t, std::string> rid(const Json& args) {
  auto value = unsigned_int(args, "rid");
  if (!value) return std::unexpected(value.error());
  // Values above 4294967295 are refused rather than truncated to a different id.
  if (*value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(wrong("rid", "a resource id"));
  return static_cast<std::uint32_t>(*value);
}

}  // namespace dossarim::services::args
