#pragma once

// Reading JSON text that the shell did not write itself (page messages, store files) within
// bounds, checked while the text is read, before any tree exists that could exceed them:
// nesting (copying, comparing and writing a tree are recursive, so a deep one could exhaust a
// stack), members in one object and nodes in all (so no text under the bridge's size bound
// builds a tree of more than a few hundred MB). Objects keep their members in the order
// written and are read in time linear in their number of members.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "services/service.hpp"

namespace dossarim::services {

// The deepest nesting of arrays and objects the shell reads (the same bound as common JSON
// readers of other desktop shells, so pages written for them fit).
inline constexpr std::size_t kMaxJsonDepth = 128;

// The most members one object may have.
inline constexpr std::size_t kMaxJsonMembers = std::size_t{1} << 20;

// The most nodes a text may hold. A number, true, false or null is one node; a string, an
// array, an object and an object member are four each, as each holds memory of its own
// besides its place in the tree. A list of 8 MiB of bytes (how files travel through the
// bridge) fits, and no page message within this bound costs more than about 350 MB to read and
// free, its own text included (docs/benchmarks.md).
inline constexpr std::size_t kMaxJsonNodes = std::size_t{1} << 23;

// What one node of each kind counts, as above.
inline constexpr std::size_t kScalarNodes = 1;
inline constexpr std::size_t kHoldingNodes = 4;

// The bounds a reading keeps (the defaults are the shell's own).
struct JsonLimits {
  std::size_t depth = kMaxJsonDepth;
  std::size_t members = kMaxJsonMembers;  // in any one object
  std::size_t nodes = kMaxJsonNodes;      // in the whole text
};

// What is wrong with a JSON text.
enum class JsonFault {
  NotJson,         // not one well-formed JSON text
  LoneSurrogate,   // a string escape names half of a UTF-16 surrogate pair: not text
  NotUtf8,         // a string holds bytes that are not UTF-8
  TooDeep,         // arrays and objects nested deeper than the bound
  TooManyMembers,  // an object with more members than the bound
  TooManyNodes,    // more nodes in all than the bound
};

// The tree of `text`, objects in the order their members were written (a member written twice
// keeps its first place and its last value). Fails with the first fault found, at the moment
// it is found: nothing beyond a bound is ever built.
std::expected<Json, JsonFault> parse_json_bounded(std::string_view text,
                                                  const JsonLimits& limits = {});

// The nodes `value` holds, counted as the reader counts them.
std::size_t json_nodes(const Json& value);

// What a fault means, for a message ("is nested deeper than 128 levels", ...).
std::string describe(JsonFault fault, const JsonLimits& limits = {});

}  // namespace dossarim::services
