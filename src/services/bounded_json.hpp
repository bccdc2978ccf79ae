#pragma once

// Reading JSON text that the shell did not write itself (page messages, store files) without
// ever holding a tree deep enough to exhaust a stack: copying, comparing and writing a tree
// are recursive, so nesting is bounded while the text is read, before any tree exists.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "services/service.hpp"

namespace dossarim::services {

// The deepest nesting of arrays and objects the shell reads (the same bound as common JSON
// readers of other desktop shells, so pages written for them fit).
inline constexpr std::size_t kMaxJsonDepth = 128;

// What is wrong with a JSON text.
enum class JsonFault {
  NotJson,        // not one well-formed JSON text
  LoneSurrogate,  // a string escape names half of a UTF-16 surrogate pair: not text
  NotUtf8,        // a string holds bytes that are not UTF-8
  TooDeep,        // arrays and objects nested deeper than the bound
  Refused,        // a reader's own check stopped the reading (see the reader)
};

// One event of the reading, as a reader's check sees it.
enum class JsonEvent { Scalar, String, Key, Open, Close };

// Builds a tree from JSON text event by event and refuses nesting deeper than the bound the
// moment it is reached. Subclasses may look at each event before it is taken (`check`).
class BoundedJsonReader : private nlohmann::json_sax<Json> {
 public:
  explicit BoundedJsonReader(std::size_t max_depth = kMaxJsonDepth) : max_depth_(max_depth) {}
  ~BoundedJsonReader() override = default;
  BoundedJsonReader(const BoundedJsonReader&) = delete;
  BoundedJsonReader& operator=(const BoundedJsonReader&) = delete;

  // The tree of `text`; fails with the first fault found. One text per reader.
  std::expected<Json, JsonFault> read(std::string_view text);

 protected:
  // Called before each event with the nesting depth the event is read at (the top-level
  // value is at depth 0) and the text of a key or string; false stops the reading, which
  // then fails with Refused.
  virtual bool check(JsonEvent /*event*/, std::size_t /*depth*/, const std::string* /*text*/) {
    return true;
  }

 private:
  bool null() override;
  bool boolean(bool value) override;
  bool number_integer(number_integer_t value) override;
  bool number_unsigned(number_unsigned_t value) override;
  bool number_float(number_float_t value, const string_t& text) override;
  bool string(string_t& value) override;
  bool binary(binary_t& value) override;
  bool start_object(std::size_t elements) override;
  bool key(string_t& value) override;
  bool end_object() override;
  bool start_array(std::size_t elements) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) override;

  bool open();
  bool close();
  bool stop(JsonFault fault);

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  Json tree_;
  nlohmann::detail::json_sax_dom_parser<Json> builder_{tree_, false};
  JsonFault fault_ = JsonFault::NotJson;
  bool stopped_ = false;
};

// The tree of `text`, nested at most `max_depth` deep.
std::expected<Json, JsonFault> parse_json_bounded(std::string_view text,
                                                  std::size_t max_depth = kMaxJsonDepth);

// What a fault means, for a message ("is nested deeper than 128 levels", ...).
std::string describe(JsonFault fault);

}  // namespace dossarim::services
