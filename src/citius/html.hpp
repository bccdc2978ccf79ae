#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "citius/error.hpp"

namespace citius {
namespace html {

class Document;

// A non-owning handle to one element of a parsed Document; valid while the Document lives.
class Element {
 public:
  // Value of an attribute (entity references decoded; the name in any letter case); absent
  // when the element has none.
  std::optional<std::string> attr(std::string_view name) const;
  // Lower-case local name ("span", "input", ...).
  std::string local_name() const;
  // The parent element; absent at the root.
  std::optional<Element> parent() const;
  // Element children in document order.
  std::vector<Element> children() const;
  // Element siblings that follow this one, in document order.
  std::vector<Element> following_siblings() const;
  // The element serialized as markup.
  std::string outer_html() const;
  // The text nodes below the element, at any depth, in document order.
  std::vector<std::string> text_nodes() const;
  // Those text nodes joined into one text.
  std::string joined_text() const;
  // Descendants matching a CSS level-3 selector, in document order, each once; ancestors
  // above the element count for combinators (as querySelectorAll). Empty when the selector
  // cannot be parsed.
  std::vector<Element> select(std::string_view selector) const;

  bool operator==(const Element& other) const { return node_ == other.node_; }

 private:
  friend class Document;
  explicit Element(void* node) : node_(node) {}
  void* node_;  // myhtml_tree_node_t*
};

// The bounds of one parse. The parser's work and memory grow with the text's size, which the
// client bounds, and also with the tree it builds, which a small text can make huge: the
// HTML5 rules reopen every formatting element still active in each new paragraph, copies
// of their attributes included, so a page of a few kilobytes can ask for millions of
// elements. Portal pages nest a few dozen levels deep and hold a few thousand elements,
// with about as many attributes (a history page of 500 movements: 4,600 and 2,600); the
// bounds stand far above that, and a parse up to one takes about 0.2 s and 100 MB.
//
// The deepest nesting of elements a page may have (browsers' parsers bound it in the
// hundreds).
inline constexpr std::size_t kMaxNestingDepth = 512;
// The most elements the tree of one page may hold, counting those the parser makes itself.
inline constexpr std::size_t kMaxElements = 200'000;
// The most attributes the elements of one page may carry, counting copies.
inline constexpr std::size_t kMaxAttributes = 200'000;

// The bound that stopped a parse.
enum class ParseBound { NestingDepth, Elements, Attributes };

// An HTML5 document or fragment, parsed once and queried many times.
class Document {
 public:
  // Parses a whole page by the HTML5 rules. Never fails: unreadable input gives an empty tree,
  // and so does a page that passes one of the bounds above (stopped_at()): its parse stops
  // there, reading of the text included, and the part already built is dropped.
  static Document parse(std::string_view text);
  // Parses a fragment (as the children of a <div>), such as a tree-service answer.
  static Document parse_fragment(std::string_view text);

  // The bound the text passed, if it did; its tree is then empty.
  std::optional<ParseBound> stopped_at() const;
  // Whether the text nested elements more than kMaxNestingDepth deep.
  bool too_deep() const;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Elements matching a CSS level-3 selector in document order, each once; empty when the
  // selector cannot be parsed. Attribute values, classes and ids compare with letter case
  // (attribute values without it under the "i" flag); element and attribute names without.
  // Not supported, so matching nothing: namespaces, comments, backslash escapes, the "I"
  // flag, pseudo-elements, dynamic pseudo-classes (:hover, :link, ...) and unclosed brackets.
  std::vector<Element> select(std::string_view selector) const;
  // First match of select(), if any.
  std::optional<Element> select_first(std::string_view selector) const;
  // Every element that has the attribute `name`, with the attribute's value, in document
  // order: what select("[name]") finds, read in one walk of the tree.
  std::vector<std::pair<std::string, Element>> with_attribute(std::string_view name) const;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace html

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// Removes Unicode white space from both ends.
std::string trim(std::string_view text);
// The part of `text` that trim keeps.
std::string_view trimmed(std::string_view text);
// Maps A-Z to a-z, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// All text below the element joined with nothing between, then trimmed.
std::string element_text(const html::Element& element);
// Runs of white space become one space; ends trimmed.
std::string normalize_whitespace(std::string_view text);
// Value of the first input named `name`; absent when none, when it has no value attribute,
// or when the name cannot stand in a quoted selector (it holds a quotation mark).
std::optional<std::string> input_value(const html::Document& document, std::string_view name);

// The three hidden ASP.NET form fields, empty when absent.
struct AspNetFields {
  std::string viewstate;
  std::string viewstate_generator;
  std::string event_validation;
};
// The hidden fields of a page given as text.
AspNetFields parse_aspnet_fields(std::string_view page);
// The hidden fields of a page already parsed.
AspNetFields parse_aspnet_fields(const html::Document& document);

// d/m/yyyy or d-m-yyyy as "yyyy-mm-ddT00:00:00.000Z"; absent when malformed.
std::optional<std::string> pt_date_to_iso(std::string_view text);

// The failure of a step whose page the parser stopped reading at one of its bounds
// (UnexpectedResponse): "<page_name> nests its elements more than 512 levels deep",
// "<page_name> holds more than 200000 elements" or "<page_name> holds more than 200000
// attributes". Absent for a page read whole.
std::optional<CitiusError> nesting_failure(std::string_view page_name,
                                           const html::Document& document);

}  // namespace citius
