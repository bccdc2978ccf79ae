#include "services/bounded_json.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace dossarim::services {
namespace {

// An object's members as the vector they are kept in, in the order written.
using Members = Json::object_t::Container;

// Objects with more members than this get an index of their member names while they are
// read; smaller ones are searched member by member, which is faster for them.
constexpr std::size_t kIndexedFrom = 16;

// The positions of an object's members by name, so finding a member written twice costs the
// same however many members the object has: open addressing over one flat table of positions
// and name hashes, so a lookup reads one or a few adjacent slots and compares a name only when
// its hash agrees (a node-based hash set, by contrast, misses the cache on every step).
class MemberIndex {
 public:
  explicit MemberIndex(const Members& members) : members_(&members) {
    resize(kFirstSlots);
    for (std::size_t i = 0; i < members.size(); ++i) add(i);
  }

  // Where the member `name` is, if the object has it.
  std::optional<std::size_t> find(std::string_view name) const {
    const std::uint32_t hash = hash_of(name);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const Slot& at = slots_[slot];
      if (at.position == kEmpty) return std::nullopt;
      if (at.hash == hash && (*members_)[at.position].first == name) return at.position;
    }
  }

  // Indexes the member at `position` (its name must be new to the object).
  void add(std::size_t position) {
    if ((count_ + 1) * 2 > slots_.size()) resize(slots_.size() * 2);  // at most half full
    place(Slot{static_cast<std::uint32_t>(position), hash_of((*members_)[position].first)});
    ++count_;
  }

 private:
  struct Slot {
    std::uint32_t position;
    std::uint32_t hash;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::size_t kFirstSlots = 64;

  static std::uint32_t hash_of(std::string_view name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  }

  void place(Slot slot) {
    std::size_t at = slot.hash & mask_;
    while (slots_[at].position != kEmpty) at = (at + 1) & mask_;
    slots_[at] = slot;
  }

  void resize(std::size_t size) {
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size, Slot{kEmpty, 0}));
    mask_ = size - 1;
    for (const Slot& slot : old) {
      if (slot.position != kEmpty) place(slot);
    }
  }

  const Members* members_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// Builds the tree of a text event by event (nlohmann's SAX interface), checking each bound
// before anything the event asks for is built.
class TreeReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TreeReader(const JsonLimits& limits) : limits_(limits) {}

  std::expected<Json, JsonFault> read(std::string_view text) {
    bool complete = false;
    try {
      complete = Json::sax_parse(text.begin(), text.end(), this, Json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
      // Only a failed allocation gets here; the reader reports every other fault itself.
      return std::unexpected(JsonFault::NotJson);
    }
    if (fault_) return std::unexpected(*fault_);
    if (!complete) return std::unexpected(JsonFault::NotJson);
    return std::move(root_);
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(number_integer_t value) { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) { return scalar(value); }

  bool string(string_t& value) {
    if (!charge(kHoldingNodes)) return false;
    place(Json(std::move(value)));
    return true;
  }

  bool binary(binary_t&) { return stop(JsonFault::NotJson); }  // JSON text has none

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }

  bool key(string_t& name) {
    Open& object = open_.back();
    if (++object.members > limits_.members) return stop(JsonFault::TooManyMembers);
    if (!charge(kHoldingNodes)) return false;
    member_ = add_member(object, std::move(name));
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    if (fault_) return false;
    // The parser's messages quote the text read so far (which may hold a password); only the
    // kind of fault leaves this function.
    const std::string_view what = error.what();
    if (what.find("surrogate") != std::string_view::npos) return stop(JsonFault::LoneSurrogate);
    if (what.find("ill-formed UTF-8") != std::string_view::npos) return stop(JsonFault::NotUtf8);
    return stop(JsonFault::NotJson);
  }

 private:
  // An array or object whose end has not been read yet.
  struct Open {
    Json* node;
    std::size_t members = 0;             // member names read, for an object
    std::unique_ptr<MemberIndex> index;  // for an object with many members
  };

  bool scalar(Json value) {
    if (!charge(kScalarNodes)) return false;
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (open_.size() >= limits_.depth) return stop(JsonFault::TooDeep);
    if (!charge(kHoldingNodes)) return false;
    open_.push_back(Open{place(std::move(container)), 0, nullptr});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool charge(std::size_t nodes) {
    nodes_ += nodes;
    return nodes_ <= limits_.nodes || stop(JsonFault::TooManyNodes);
  }

  // Puts a value where the text has it: the top, the end of the open array, or the member
  // whose name was just read. Gives where it now is.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back().node;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  // The place of the member `name` in the open object: a new one at its end, or, for a name
  // written before, the first one (whose value the new one replaces).
  Json* add_member(Open& object, std::string&& name) {
    auto& members = static_cast<Members&>(object.node->get_ref<Json::object_t&>());
    if (object.index) {
      if (auto at = object.index->find(name)) return &members[*at].second;
    } else {
      for (auto& [existing, value] : members) {
        if (existing == name) return &value;
      }
    }
    if (members.size() == members.capacity()) grow(members);
    members.emplace_back(std::move(name), nullptr);
    if (object.index) {
      object.index->add(members.size() - 1);
    } else if (members.size() >= kIndexedFrom) {
      object.index = std::make_unique<MemberIndex>(members);
    }
    return &members.back().second;
  }

  // Doubles the room for members, moving the values: a growing vector of members would copy
  // them, whole trees included, as their names cannot be moved.
  static void grow(Members& members) {
    Members grown;
    grown.reserve(members.capacity() < 4 ? 4 : members.capacity() * 2);
    for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
    members.swap(grown);
  }

  bool stop(JsonFault fault) {
    if (!fault_) fault_ = fault;
    return false;
  }

  JsonLimits limits_;
  std::size_t nodes_ = 0;
  Json root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;  // where the value of the member just named goes
  std::optional<JsonFault> fault_;
};

}  // namespace

std::expected<Json, JsonFault> parse_json_bounded(std::string_view text, const JsonLimits& limits) {
  return TreeReader(limits).read(text);
}

std::size_t json_nodes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return kHoldingNodes;
    case Json::value_t::array: {
      std::size_t nodes = kHoldingNodes;
      for (const Json& item : value) nodes += json_nodes(item);
      return nodes;
    }
    case Json::value_t::object: {
      std::size_t nodes = kHoldingNodes;
      for (const auto& member : value.get_ref<const Json::object_t&>()) {
        nodes += kHoldingNodes + json_nodes(member.second);
      }
      return nodes;
    }
    default:
      return kScalarNodes;
  }
}

std::string describe(JsonFault fault, const JsonLimits& limits) {
  switch (fault) {
    case JsonFault::NotJson:
      return "is not JSON text";
    case JsonFault::LoneSurrogate:
      return "holds a string with a lone UTF-16 surrogate (half of a pair), which is not text";
    case JsonFault::NotUtf8:
      return "holds a string that is not UTF-8 text";
    case JsonFault::TooDeep:
      return "is nested deeper than " + std::to_string(limits.depth) + " levels";
    case JsonFault::TooManyMembers:
      return "has an object with more than " + std::to_string(limits.members) + " members";
    case JsonFault::TooManyNodes:
      return "holds more than " + std::to_string(limits.nodes) +
             " nodes (a number, true, false or null is one; a string, an array, an object or "
             "a member four)";
  }
  return "is not JSON text";
}

}  // namespace dossarim::services
