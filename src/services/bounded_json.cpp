#include "services/bounded_json.hpp"

#include <exception>

namespace dossarim::services {

std::expected<Json, JsonFault> BoundedJsonReader::read(std::string_view text) {
  bool complete = false;
  nlohmann::json_sax<Json>* events = this;
  try {
    complete = Json::sax_parse(text.begin(), text.end(), events, Json::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // Only a failed allocation gets here; the reader reports every other fault itself.
    return std::unexpected(JsonFault::NotJson);
  }
  if (stopped_) return std::unexpected(fault_);
  if (!complete) return std::unexpected(JsonFault::NotJson);
  return std::move(tree_);
}

bool BoundedJsonReader::null() {
  return check(JsonEvent::Scalar, depth_, nullptr) ? builder_.null() : stop(JsonFault::Refused);
}

bool BoundedJsonReader::boolean(bool value) {
  return check(JsonEvent::Scalar, depth_, nullptr) ? builder_.boolean(value)
                                                   : stop(JsonFault::Refused);
}

bool BoundedJsonReader::number_integer(number_integer_t value) {
  return check(JsonEvent::Scalar, depth_, nullptr) ? builder_.number_integer(value)
                                                   : stop(JsonFault::Refused);
}

bool BoundedJsonReader::number_unsigned(number_unsigned_t value) {
  return check(JsonEvent::Scalar, depth_, nullptr) ? builder_.number_unsigned(value)
                                                   : stop(JsonFault::Refused);
}

bool BoundedJsonReader::number_float(number_float_t value, const string_t& text) {
  return check(JsonEvent::Scalar, depth_, nullptr) ? builder_.number_float(value, text)
                                                   : stop(JsonFault::Refused);
}

bool BoundedJsonReader::string(string_t& value) {
  return check(JsonEvent::String, depth_, &value) ? builder_.string(value)
                                                  : stop(JsonFault::Refused);
}

bool BoundedJsonReader::binary(binary_t& value) {
  return check(JsonEvent::Scalar, depth_, nullptr) ? builder_.binary(value)
                                                   : stop(JsonFault::Refused);
}

bool BoundedJsonReader::start_object(std::size_t elements) {
  return open() && builder_.start_object(elements);
}

bool BoundedJsonReader::key(string_t& value) {
  return check(JsonEvent::Key, depth_, &value) ? builder_.key(value) : stop(JsonFault::Refused);
}

bool BoundedJsonReader::end_object() {
  return close() && builder_.end_object();
}

bool BoundedJsonReader::start_array(std::size_t elements) {
  return open() && builder_.start_array(elements);
}

bool BoundedJsonReader::end_array() {
  return close() && builder_.end_array();
}

bool BoundedJsonReader::parse_error(std::size_t, const std::string&,
                                    const nlohmann::detail::exception& error) {
  if (stopped_) return false;
  // The reader's messages quote the text read so far (which may hold a password); only the
  // kind of fault leaves this function.
  const std::string_view what = error.what();
  if (what.find("surrogate") != std::string_view::npos) return stop(JsonFault::LoneSurrogate);
  if (what.find("ill-formed UTF-8") != std::string_view::npos) return stop(JsonFault::NotUtf8);
  return stop(JsonFault::NotJson);
}

bool BoundedJsonReader::open() {
  if (!check(JsonEvent::Open, depth_, nullptr)) return stop(JsonFault::Refused);
  if (depth_ >= max_depth_) return stop(JsonFault::TooDeep);
  ++depth_;
  return true;
}

bool BoundedJsonReader::close() {
  --depth_;
  return check(JsonEvent::Close, depth_, nullptr) || stop(JsonFault::Refused);
}

bool BoundedJsonReader::stop(JsonFault fault) {
  if (!stopped_) fault_ = fault;
  stopped_ = true;
  return false;
}

std::expected<Json, JsonFault> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  return BoundedJsonReader(max_depth).read(text);
}

std::string describe(JsonFault fault) {
  switch (fault) {
    case JsonFault::NotJson:
      return "is not JSON text";
    case JsonFault::LoneSurrogate:
      return "holds a string with a lone UTF-16 surrogate (half of a pair), which is not text";
    case JsonFault::NotUtf8:
      return "holds a string that is not UTF-8 text";
    case JsonFault::TooDeep:
      return "is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    case JsonFault::Refused:
      return "was refused";
  }
  return "is not JSON text";
}

}  // namespace dossarim::services
