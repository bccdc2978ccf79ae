#include "citius/html.hpp"

#include <modest/finder/finder.h>
#include <mycss/an_plus_b.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <mycss/selectors/list.h>
#include <mycss/selectors/value.h>
#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

namespace citius {
namespace html {
namespace {

// ---------------------------------------------------------------------------------------------
// Owners of the library handles.

struct ParserDelete {
  void operator()(myhtml_t* p) const { myhtml_destroy(p); }
};
struct TreeDelete {
  void operator()(myhtml_tree_t* t) const { myhtml_tree_destroy(t); }
};
struct CssDelete {
  void operator()(mycss_t* c) const { mycss_destroy(c, true); }
};
struct CssEntryDelete {
  void operator()(mycss_entry_t* e) const { mycss_entry_destroy(e, true); }
};
struct FinderDelete {
  void operator()(modest_finder_t* f) const { modest_finder_destroy(f, true); }
};
struct CollectionDelete {
  void operator()(myhtml_collection_t* c) const { myhtml_collection_destroy(c); }
};

using ParserPtr = std::unique_ptr<myhtml_t, ParserDelete>;
using TreePtr = std::unique_ptr<myhtml_tree_t, TreeDelete>;
using CollectionPtr = std::unique_ptr<myhtml_collection_t, CollectionDelete>;

// A serialization buffer; the library allocates into it.
class RawString {
 public:
  RawString() { mycore_string_raw_clean_all(&raw_); }
  ~RawString() { mycore_string_raw_destroy(&raw_, false); }
  RawString(const RawString&) = delete;
  RawString& operator=(const RawString&) = delete;
  mycore_string_raw_t* get() { return &raw_; }
  std::string str() const {
    return raw_.data ? std::string(raw_.data, raw_.length) : std::string();
  }

 private:
  mycore_string_raw_t raw_;
};

myhtml_tree_node_t* as_node(void* p) {
  return static_cast<myhtml_tree_node_t*>(p);
}

bool is_element(const myhtml_tree_node_t* node) {
  switch (node->tag_id) {
    case MyHTML_TAG__UNDEF:
    case MyHTML_TAG__TEXT:
    case MyHTML_TAG__COMMENT:
    case MyHTML_TAG__DOCTYPE:
    case MyHTML_TAG__END_OF_FILE:
      return false;
    default:
      return true;
  }
}

// Next node after `node` in document order that lies inside `scope` (pre-order walk without
// recursion: pages nest deeply enough to make recursion a risk).
myhtml_tree_node_t* next_in(myhtml_tree_node_t* node, const myhtml_tree_node_t* scope) {
  if (node->child) return node->child;
  while (node != scope) {
    if (node->next) return node->next;
    node = node->parent;
    if (node == nullptr) return nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Selector syntax check.
//
// The selector parser of the library accepts some broken selectors and matches them anyway
// (leftover tokens, empty list members, a quotation mark inside a name), and crashes on a few
// unclosed ones. Every selector is therefore first checked against the CSS level-3 grammar
// here; only selectors that pass reach the library. Deliberately not accepted (they give no
// match): namespaces, comments, backslash escapes (the library decodes them wrongly), the
// upper-case "I" flag, unclosed brackets, pseudo-elements and pseudo-classes the finder does
// not implement.

class SelectorSyntax {
 public:
  explicit SelectorSyntax(std::string_view text) : s_(text) {}

  bool valid() {
    if (s_.find('\0') != std::string_view::npos || s_.find('\\') != std::string_view::npos) {
      return false;
    }
    if (!selector_list(false)) return false;
    return pos_ == s_.size();
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
  bool skip_ws() {
    size_t start = pos_;
    while (!at_end() && is_ws(peek())) ++pos_;
    return pos_ != start;
  }
  static bool is_name_start(char c) {
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
  }
  static bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-';
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // An identifier; `out` receives it.
  bool ident(std::string_view* out = nullptr) {
    size_t start = pos_;
    if (at_end()) return false;
    if (peek() == '-') {
      if (!is_name_start(peek(1)) && peek(1) != '-') return false;
      pos_ += 2;
    } else if (is_name_start(peek())) {
      ++pos_;
    } else {
      return false;
    }
    while (!at_end() && is_name_char(peek())) ++pos_;
    if (out) *out = s_.substr(start, pos_ - start);
    return true;
  }

  bool string() {
    char quote = peek();
    if (quote != '"' && quote != '\'') return false;
    ++pos_;
    while (!at_end()) {
      char c = peek();
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '\n' || c == '\r' || c == '\f') return false;
      ++pos_;
    }
    return false;  // unclosed
  }

  bool integer() {
    size_t start = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    return pos_ != start;
  }

  // Comma-separated complex selectors; inside :not() only compound selectors.
  bool selector_list(bool compound_only) {
    skip_ws();
    if (!(compound_only ? compound(false) : complex())) return false;
    skip_ws();
    while (eat(',')) {
      skip_ws();
      if (!(compound_only ? compound(false) : complex())) return false;
      skip_ws();
    }
    return true;
  }

  bool complex() {
    if (!compound(true)) return false;
    for (;;) {
      size_t before = pos_;
      bool spaced = skip_ws();
      char c = peek();
      if (at_end() || c == ',' || c == ')') {
        pos_ = before;
        return true;
      }
      if (c == '>' || c == '+' || c == '~') {
        ++pos_;
        skip_ws();
        if (!compound(true)) return false;
        continue;
      }
      if (!spaced) return false;  // leftover that is no combinator
      if (!compound(true)) return false;
    }
  }

  bool compound(bool allow_not) {
    bool any = false;
    if (eat('*')) {
      any = true;
    } else if (is_name_start(peek()) || peek() == '-') {
      if (!ident()) return false;
      any = true;
    }
    for (;;) {
      char c = peek();
      if (at_end()) break;
      if (c == '#' || c == '.') {
        ++pos_;
        if (!ident()) return false;
      } else if (c == '[') {
        if (!attribute()) return false;
      } else if (c == ':') {
        if (!pseudo_class(allow_not)) return false;
      } else {
        break;
      }
      any = true;
    }
    return any;
  }

  bool attribute() {
    eat('[');
    skip_ws();
    if (!ident()) return false;
    skip_ws();
    if (eat(']')) return true;
    char op = peek();
    if (op == '=') {
      ++pos_;
    } else if (op == '~' || op == '|' || op == '^' || op == '$' || op == '*') {
      ++pos_;
      if (!eat('=')) return false;
    } else {
      return false;
    }
    skip_ws();
    bool quoted = string();
    if (!quoted && !ident()) return false;
    bool spaced = skip_ws();
    if ((spaced || quoted) && peek() == 'i' && !is_name_char(peek(1))) {
      ++pos_;
      skip_ws();
    }
    return eat(']');
  }

  bool pseudo_class(bool allow_not) {
    eat(':');
    std::string_view name;
    if (!ident(&name)) return false;  // "::" pseudo-elements included: they match no element
    std::string lower = ascii_lower(name);
    if (!eat('(')) {
      static constexpr std::array kPlain = {"root",         "empty",        "first-child",
                                            "last-child",   "only-child",   "first-of-type",
                                            "last-of-type", "only-of-type", "checked",
                                            "disabled",     "enabled"};
      return std::ranges::find(kPlain, lower) != kPlain.end();
    }
    skip_ws();
    bool ok = false;
    if (lower == "not" && allow_not) {
      ok = selector_list(true);
    } else if (lower == "nth-child" || lower == "nth-last-child" || lower == "nth-of-type" ||
               lower == "nth-last-of-type") {
      ok = an_plus_b();
    }
    skip_ws();
    return ok && eat(')');
  }

  // odd | even | an+b in its usual forms ("2n+1", "-n+3", "n", "+5", "3").
  bool an_plus_b() {
    std::string_view word;
    size_t start = pos_;
    if (ident(&word)) {
      std::string w = ascii_lower(word);
      if (w == "odd" || w == "even") return true;
      pos_ = start;
    }
    eat('+') || eat('-');
    bool digits = integer();
    if (peek() == 'n' || peek() == 'N') {
      ++pos_;
      if (is_name_char(peek()) && peek() != '-') return false;
      size_t before = pos_;
      skip_ws();
      if (peek() == '+' || peek() == '-') {
        ++pos_;
        skip_ws();
        return integer();
      }
      pos_ = before;
      return true;
    }
    return digits;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Parsed selectors.

// The library's selector parser and finder, one set per thread; a parsed selector list never
// outlives the call that made it.
class SelectorEngine {
 public:
  static SelectorEngine* for_this_thread() {
    thread_local SelectorEngine engine;
    return engine.ready_ ? &engine : nullptr;
  }

  mycss_selectors_t* selectors() { return mycss_entry_selectors(entry_.get()); }
  modest_finder_t* finder() { return finder_.get(); }

 private:
  SelectorEngine() {
    css_.reset(mycss_create());
    if (!css_ || mycss_init(css_.get()) != MyCSS_STATUS_OK) return;
    entry_.reset(mycss_entry_create());
    if (!entry_ || mycss_entry_init(css_.get(), entry_.get()) != MyCSS_STATUS_OK) return;
    finder_.reset(modest_finder_create_simple());
    ready_ = finder_ != nullptr;
  }

  // Declaration order matters: the entry goes before the parser it was made from.
  std::unique_ptr<mycss_t, CssDelete> css_;
  std::unique_ptr<mycss_entry_t, CssEntryDelete> entry_;
  std::unique_ptr<modest_finder_t, FinderDelete> finder_;
  bool ready_ = false;
};

class SelectorList {
 public:
  SelectorList(mycss_selectors_t* owner, mycss_selectors_list_t* list)
      : owner_(owner), list_(list) {}
  ~SelectorList() {
    if (list_) mycss_selectors_list_destroy(owner_, list_, true);
  }
  SelectorList(const SelectorList&) = delete;
  SelectorList& operator=(const SelectorList&) = delete;
  mycss_selectors_list_t* get() const { return list_; }

 private:
  mycss_selectors_t* owner_;
  mycss_selectors_list_t* list_;
};

bool is_substring_match(mycss_selectors_match_t m) {
  return m == MyCSS_SELECTORS_MATCH_PREFIX || m == MyCSS_SELECTORS_MATCH_SUFFIX ||
         m == MyCSS_SELECTORS_MATCH_SUBSTRING;
}

bool list_is_sound(const mycss_selectors_list_t* list, int depth);

// Checks one chain of the parsed selector and puts the finder's attribute matching right:
// the finder compares attribute values ignoring letter case unless the "i" flag is given,
// and then with letter case: the reverse of CSS. Flipping the flag gives CSS behaviour.
// `empty_substring` is set when the chain holds [a^=""], [a$=""] or [a*=""], which match
// nothing in CSS but everything in the finder.
bool chain_is_sound(mycss_selectors_entry_t* entry, int depth, bool* empty_substring) {
  if (entry == nullptr) return false;
  for (; entry != nullptr; entry = entry->next) {
    if (entry->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) return false;
    if (entry->type == MyCSS_SELECTORS_TYPE_ATTRIBUTE && entry->value != nullptr) {
      auto* attribute = mycss_selector_value_attribute(entry->value);
      attribute->mod = attribute->mod == MyCSS_SELECTORS_MOD_I ? MyCSS_SELECTORS_MOD_UNDEF
                                                               : MyCSS_SELECTORS_MOD_I;
      if (is_substring_match(attribute->match) &&
          (attribute->value == nullptr || attribute->value->length == 0)) {
        *empty_substring = true;
      }
    }
    if (entry->type == MyCSS_SELECTORS_TYPE_PSEUDO_CLASS_FUNCTION &&
        entry->sub_type == MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NOT) {
      if (!list_is_sound(static_cast<mycss_selectors_list_t*>(entry->value), depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

// A nested list (inside :not) must be sound with no member that the finder gets wrong.
bool list_is_sound(const mycss_selectors_list_t* list, int depth) {
  if (list == nullptr || depth > 4) return false;
  for (; list != nullptr; list = list->next) {
    if ((list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) || list->entries_list_length == 0) {
      return false;
    }
    for (size_t i = 0; i < list->entries_list_length; ++i) {
      bool empty_substring = false;
      if (!chain_is_sound(list->entries_list[i].entry, depth, &empty_substring)) return false;
      if (empty_substring) return false;
    }
  }
  return true;
}

bool has_combinator(const mycss_selectors_entries_list_t& chain) {
  return chain.entry != nullptr && chain.entry->next != nullptr;
}

// Elements strictly below `scope` matching `selector`, in document order, each once.
// `document_root` is the top of the tree, where selectors with combinators are evaluated so
// that ancestors outside `scope` count, as in querySelectorAll.
std::vector<myhtml_tree_node_t*> find(myhtml_tree_node_t* scope, myhtml_tree_node_t* document_root,
                                      std::string_view selector) {
  if (scope == nullptr || !SelectorSyntax(selector).valid()) return {};
  SelectorEngine* engine = SelectorEngine::for_this_thread();
  if (engine == nullptr) return {};

  mystatus_t status = 0;
  SelectorList parsed(engine->selectors(),
                      mycss_selectors_parse(engine->selectors(), MyENCODING_UTF_8, selector.data(),
                                            selector.size(), &status));
  mycss_selectors_list_t* list = parsed.get();
  if (list == nullptr || status != MyCSS_STATUS_OK || list->next != nullptr ||
      (list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) || list->entries_list_length == 0) {
    return {};
  }

  // Members that can match anything, and whether any of them needs the whole tree.
  std::vector<mycss_selectors_entries_list_t> members;
  bool needs_root = false;
  for (size_t i = 0; i < list->entries_list_length; ++i) {
    bool empty_substring = false;
    if (!chain_is_sound(list->entries_list[i].entry, 0, &empty_substring)) return {};
    if (empty_substring) continue;
    members.push_back(list->entries_list[i]);
    needs_root = needs_root || has_combinator(list->entries_list[i]);
  }
  if (members.empty()) return {};

  mycss_selectors_list_t view = *list;
  view.entries_list = members.data();
  view.entries_list_length = members.size();

  myhtml_collection_t* raw = nullptr;
  myhtml_tree_node_t* start = needs_root ? document_root : scope;
  if (modest_finder_by_selectors_list(engine->finder(), start, &view, &raw) != MODEST_STATUS_OK) {
    if (raw) myhtml_collection_destroy(raw);
    return {};
  }
  CollectionPtr found(raw);
  if (!found || found->length == 0) return {};

  std::unordered_set<myhtml_tree_node_t*> hits(found->list, found->list + found->length);
  std::vector<myhtml_tree_node_t*> ordered;
  for (myhtml_tree_node_t* n = next_in(scope, scope); n != nullptr; n = next_in(n, scope)) {
    if (is_element(n) && hits.contains(n)) ordered.push_back(n);
  }
  return ordered;
}

myhtml_tree_node_t* tree_top(myhtml_tree_node_t* node) {
  return node->tree ? myhtml_tree_get_document(node->tree) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Element

std::optional<std::string> Element::attr(std::string_view name) const {
  myhtml_tree_node_t* node = as_node(node_);
  myhtml_tree_attr_t* found = myhtml_attribute_by_key(node, name.data(), name.size());
  if (found == nullptr) {
    std::string lower = ascii_lower(name);
    if (lower != name) found = myhtml_attribute_by_key(node, lower.data(), lower.size());
  }
  if (found == nullptr) return std::nullopt;
  size_t length = 0;
  const char* value = myhtml_attribute_value(found, &length);
  return value ? std::string(value, length) : std::string();
}

std::string Element::local_name() const {
  myhtml_tree_node_t* node = as_node(node_);
  size_t length = 0;
  const char* name = myhtml_tag_name_by_id(node->tree, node->tag_id, &length);
  return name ? ascii_lower(std::string_view(name, length)) : std::string();
}

std::optional<Element> Element::parent() const {
  myhtml_tree_node_t* up = as_node(node_)->parent;
  if (up == nullptr || !is_element(up)) return std::nullopt;
  return Element(up);
}

std::vector<Element> Element::children() const {
  std::vector<Element> out;
  for (myhtml_tree_node_t* c = as_node(node_)->child; c != nullptr; c = c->next) {
    if (is_element(c)) out.push_back(Element(c));
  }
  return out;
}

std::vector<Element> Element::following_siblings() const {
  std::vector<Element> out;
  for (myhtml_tree_node_t* c = as_node(node_)->next; c != nullptr; c = c->next) {
    if (is_element(c)) out.push_back(Element(c));
  }
  return out;
}

std::string Element::outer_html() const {
  RawString buffer;
  if (myhtml_serialization_tree_buffer(as_node(node_), buffer.get()) != MyCORE_STATUS_OK) {
    return {};
  }
  return buffer.str();
}

std::vector<std::string> Element::text_nodes() const {
  std::vector<std::string> out;
  myhtml_tree_node_t* scope = as_node(node_);
  for (myhtml_tree_node_t* n = next_in(scope, scope); n != nullptr; n = next_in(n, scope)) {
    if (n->tag_id != MyHTML_TAG__TEXT) continue;
    size_t length = 0;
    const char* text = myhtml_node_text(n, &length);
    if (text != nullptr && length > 0) out.emplace_back(text, length);
  }
  return out;
}

std::string Element::joined_text() const {
  std::string out;
  myhtml_tree_node_t* scope = as_node(node_);
  for (myhtml_tree_node_t* n = next_in(scope, scope); n != nullptr; n = next_in(n, scope)) {
    if (n->tag_id != MyHTML_TAG__TEXT) continue;
    size_t length = 0;
    const char* text = myhtml_node_text(n, &length);
    if (text != nullptr) out.append(text, length);
  }
  return out;
}

std::vector<Element> Element::select(std::string_view selector) const {
  myhtml_tree_node_t* node = as_node(node_);
  std::vector<Element> out;
  for (myhtml_tree_node_t* n : find(node, tree_top(node), selector)) out.push_back(Element(n));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Document

namespace {

struct ParsedTree {
  // Each document keeps its own parser: a tree refers to the parser it was built with, and a
  // document may be handed to another thread. Making one costs a few microseconds.
  ParserPtr parser;
  TreePtr tree;
  myhtml_tree_node_t* scope = nullptr;  // the document node, or the fragment's root element
  std::optional<ParseBound> stopped_at;
};

enum class ParseKind { Document, Fragment };

// Counts what the tree builder makes and stops the parse at the first bound passed: the tree
// is no longer built, and the tokenizer reads the rest of the text as one run of plain text
// (as after a <plaintext> tag), so no further token is made.
class ParseGuard {
 public:
  explicit ParseGuard(myhtml_tree_t* tree) : tree_(tree) {
    myhtml_callback_after_token_done_set(tree_, after_token, this);
    myhtml_callback_tree_node_insert_set(tree_, inserted, this);
  }
  ~ParseGuard() {
    myhtml_callback_after_token_done_set(tree_, nullptr, nullptr);
    myhtml_callback_tree_node_insert_set(tree_, nullptr, nullptr);
  }
  ParseGuard(const ParseGuard&) = delete;
  ParseGuard& operator=(const ParseGuard&) = delete;

  std::optional<ParseBound> stopped_at() const { return stopped_at_; }

 private:
  // After each token. The tree builder's work per token grows with the number of open
  // elements, so a page of a million nested elements would keep it busy for hours.
  static void* after_token(myhtml_tree_t* tree, myhtml_token_node_t*, void* ctx) {
    auto* guard = static_cast<ParseGuard*>(ctx);
    if (guard->stopped_at_) {
      // The tree builder may have switched the tokenizer to another state for the token
      // that passed the bound (to script data after a <script>, say): back to plain text.
      guard->stop_reading();
    } else if (tree->open_elements != nullptr && tree->open_elements->length > kMaxNestingDepth) {
      guard->stop(ParseBound::NestingDepth);
    }
    return ctx;
  }

  // After each node the tree builder inserts, those it makes itself (reopened formatting
  // elements, with copies of their attributes) included.
  static void inserted(myhtml_tree_t*, myhtml_tree_node_t* node, void* ctx) {
    auto* guard = static_cast<ParseGuard*>(ctx);
    if (!is_element(node)) return;
    ++guard->elements_;
    for (myhtml_tree_attr_t* attr = myhtml_node_attribute_first(node); attr != nullptr;
         attr = myhtml_attribute_next(attr)) {
      ++guard->attributes_;
    }
    if (guard->elements_ > kMaxElements) guard->stop(ParseBound::Elements);
    if (guard->attributes_ > kMaxAttributes) guard->stop(ParseBound::Attributes);
  }

  void stop(ParseBound bound) {
    if (stopped_at_) return;
    stopped_at_ = bound;
    myhtml_tree_parse_flags_set(tree_, MyHTML_TREE_PARSE_FLAGS_WITHOUT_BUILD_TREE);
    stop_reading();
  }

  void stop_reading() { tree_->state = MyHTML_TOKENIZER_STATE_PLAINTEXT; }

  myhtml_tree_t* tree_;
  std::size_t elements_ = 0;
  std::size_t attributes_ = 0;
  std::optional<ParseBound> stopped_at_;
};

// NUL bytes, treated as an HTML5 parser treats them. The library mangles the bytes next to a
// NUL inside table text (it can cut a UTF-8 sequence in half), so it never sees one: a NUL in
// text content is dropped (the tree builder ignores it there, so "12", NUL, "34" reads 1234),
// and one inside a tag, a comment, a doctype or the text of an element whose content is not
// markup (script, style, title, textarea, ...) becomes U+FFFD. Pages without NULs are not
// copied.
class NulScrubber {
 public:
  explicit NulScrubber(std::string_view text) : in_(text) { out_.reserve(text.size()); }

  std::string run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '\0') {
        ++pos_;  // text content: dropped
      } else if (c == '<') {
        markup();
      } else {
        out_ += c;
        ++pos_;
      }
    }
    return std::move(out_);
  }

 private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  }

  // Copies in_[pos_, end) with every NUL made U+FFFD, and moves past it.
  void copy_replacing(std::size_t end) {
    end = std::min(end, in_.size());
    for (; pos_ < end; ++pos_) {
      if (in_[pos_] == '\0') {
        out_ += kReplacement;
      } else {
        out_ += in_[pos_];
      }
    }
  }

  bool at(std::string_view text) const { return in_.substr(pos_).starts_with(text); }

  // At a "<": a comment, a doctype or other "<!"/"<?" construct, a tag, or text.
  void markup() {
    const char next = pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0';
    if (at("<!--")) {
      const std::size_t close = in_.find("-->", pos_ + 4);
      copy_replacing(close == std::string_view::npos ? in_.size() : close + 3);
    } else if (next == '!' || next == '?') {
      const std::size_t close = in_.find('>', pos_);
      copy_replacing(close == std::string_view::npos ? in_.size() : close + 1);
    } else if (is_letter(next) ||
               (next == '/' && pos_ + 2 < in_.size() && is_letter(in_[pos_ + 2]))) {
      const std::string name = tag();
      if (next != '/' && raw_text_element(name)) raw_text(name);
    } else {
      out_ += '<';
      ++pos_;
    }
  }

  // Copies one tag up to its ">" (a ">" inside a quoted attribute value does not end it);
  // gives its name, ASCII-lowercased.
  std::string tag() {
    std::size_t end = pos_ + 1;
    if (in_[end] == '/') ++end;
    std::string name;
    for (; end < in_.size() && !is_space(in_[end]) && in_[end] != '/' && in_[end] != '>'; ++end) {
      name += fold(in_[end]);
    }
    char quote = 0;
    for (; end < in_.size(); ++end) {
      const char c = in_[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '>') {
        ++end;
        break;
      } else if (c == '=') {
        std::size_t value = end + 1;
        while (value < in_.size() && is_space(in_[value])) ++value;
        if (value < in_.size() && (in_[value] == '"' || in_[value] == '\'')) {
          quote = in_[value];
          end = value;
        }
      }
    }
    copy_replacing(end);
    return name;
  }

  // The elements whose content the tokenizer reads as text, not markup.
  static bool raw_text_element(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "script", "style",   "title",    "textarea", "xmp",
        "iframe", "noembed", "noframes", "noscript", "plaintext"};
    return std::ranges::find(kNames, name) != kNames.end();
  }

  // Copies the content of a raw-text element up to its end tag.
  void raw_text(std::string_view name) {
    std::size_t end = pos_;
    while (true) {
      end = in_.find("</", end);
      if (end == std::string_view::npos || name == "plaintext") {
        end = in_.size();
        break;
      }
      const std::string_view candidate = in_.substr(end + 2, name.size());
      const char after = end + 2 + name.size() < in_.size() ? in_[end + 2 + name.size()] : '>';
      if (candidate.size() == name.size() &&
          std::ranges::equal(candidate, name, [](char a, char b) { return fold(a) == b; }) &&
          (is_space(after) || after == '/' || after == '>')) {
        break;
      }
      end += 2;
    }
    copy_replacing(end);
  }

  static char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
};

ParsedTree parse_text(std::string_view input, ParseKind kind) {
  std::string cleaned;
  std::string_view text = input;
  if (input.find('\0') != std::string_view::npos) {
    cleaned = NulScrubber(input).run();
    text = cleaned;
  }
  ParsedTree impl;
  impl.parser.reset(myhtml_create());
  if (!impl.parser ||
      myhtml_init(impl.parser.get(), MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) {
    impl.parser.reset();
    return impl;
  }
  impl.tree.reset(myhtml_tree_create());
  if (!impl.tree || myhtml_tree_init(impl.tree.get(), impl.parser.get()) != MyHTML_STATUS_OK) {
    impl.tree.reset();
    return impl;
  }
  // An empty buffer is still handed over: the parser then builds the empty document.
  static constexpr char kEmpty[] = "";
  const char* data = text.empty() ? kEmpty : text.data();
  mystatus_t status = MyHTML_STATUS_OK;
  {
    const ParseGuard guard(impl.tree.get());
    status = kind == ParseKind::Document
                 ? myhtml_parse(impl.tree.get(), MyENCODING_UTF_8, data, text.size())
                 : myhtml_parse_fragment(impl.tree.get(), MyENCODING_UTF_8, data, text.size(),
                                         MyHTML_TAG_DIV, MyHTML_NAMESPACE_HTML);
    impl.stopped_at = guard.stopped_at();
  }
  // A page stopped at a bound is not read at all: a part of it could pass for the whole.
  if (status != MyHTML_STATUS_OK || impl.stopped_at) {
    impl.tree.reset();
    return impl;
  }
  // Selectors follow the no-quirks rules whatever the page's doctype: class and id
  // selectors compare with letter case, as the readers expect.
  impl.tree->compat_mode = MyHTML_TREE_COMPAT_MODE_NO_QUIRKS;
  impl.scope = kind == ParseKind::Document ? myhtml_tree_get_document(impl.tree.get())
                                           : myhtml_tree_get_node_html(impl.tree.get());
  return impl;
}

}  // namespace

struct Document::Impl : ParsedTree {
  explicit Impl(ParsedTree&& parsed) : ParsedTree(std::move(parsed)) {}
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view text) {
  return Document(std::make_unique<Impl>(parse_text(text, ParseKind::Document)));
}

Document Document::parse_fragment(std::string_view text) {
  return Document(std::make_unique<Impl>(parse_text(text, ParseKind::Fragment)));
}

std::optional<ParseBound> Document::stopped_at() const {
  if (!impl_) return std::nullopt;
  return impl_->stopped_at;
}

bool Document::too_deep() const {
  return stopped_at() == ParseBound::NestingDepth;
}

std::vector<Element> Document::select(std::string_view selector) const {
  std::vector<Element> out;
  if (!impl_ || impl_->scope == nullptr) return out;
  myhtml_tree_node_t* top = myhtml_tree_get_document(impl_->tree.get());
  for (myhtml_tree_node_t* n : find(impl_->scope, top, selector)) out.push_back(Element(n));
  return out;
}

std::vector<std::pair<std::string, Element>> Document::with_attribute(std::string_view name) const {
  std::vector<std::pair<std::string, Element>> out;
  if (!impl_ || impl_->scope == nullptr) return out;
  myhtml_tree_node_t* scope = impl_->scope;
  for (myhtml_tree_node_t* n = next_in(scope, scope); n != nullptr; n = next_in(n, scope)) {
    if (!is_element(n)) continue;
    const Element element(n);
    if (std::optional<std::string> value = element.attr(name)) {
      out.emplace_back(std::move(*value), element);
    }
  }
  return out;
}

std::optional<Element> Document::select_first(std::string_view selector) const {
  std::vector<Element> all = select(selector);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace html

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

// One code point of UTF-8 at `pos`; a malformed byte reads as itself, one byte long.
struct CodePoint {
  char32_t value;
  size_t length;
};

CodePoint decode_at(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0 && continuation(pos + 1)) {
    return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F)), 2};
  }
  if ((lead & 0xF0) == 0xE0 && continuation(pos + 1) && continuation(pos + 2)) {
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) |
                                  (byte(pos + 2) & 0x3F)),
            3};
  }
  if ((lead & 0xF8) == 0xF0 && continuation(pos + 1) && continuation(pos + 2) &&
      continuation(pos + 3)) {
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) |
                                  ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F)),
            4};
  }
  return {0xFFFD, 1};
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// The code point at `pos` and its length; ASCII without a call to the decoder.
CodePoint code_point_at(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  return decode_at(text, pos);
}

// is_white_space, with ASCII answered in line.
bool white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return is_white_space(c);
}

// Where `text` starts and ends without its leading and trailing white space; empty when it is
// all white space. Only the ends are read when the text ends in ASCII, as it almost always
// does; otherwise the rest is read forward, as the decoder reads it.
std::pair<size_t, size_t> trimmed_bounds(std::string_view text) {
  size_t first = 0;
  while (first < text.size()) {
    const CodePoint cp = code_point_at(text, first);
    if (!white_space(cp.value)) break;
    first += cp.length;
  }
  if (first == text.size()) return {0, 0};
  size_t end = text.size();
  while (end > first && static_cast<unsigned char>(text[end - 1]) < 0x80 &&
         white_space(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) return {first, end};
  end = first;
  for (size_t pos = first; pos < text.size();) {
    const CodePoint cp = code_point_at(text, pos);
    pos += cp.length;
    if (!white_space(cp.value)) end = pos;
  }
  return {first, end};
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  const auto [first, end] = trimmed_bounds(text);
  return text.substr(first, end - first);
}

std::string trim(std::string_view text) {
  return std::string(trimmed(text));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string element_text(const html::Element& element) {
  std::string text = element.joined_text();
  const auto [first, end] = trimmed_bounds(text);
  text.erase(end);
  text.erase(0, first);
  return text;
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t run = 0;  // start of the run of non-white-space being read
  size_t pos = 0;
  const auto end_run = [&] {
    if (run == pos) return;
    if (pending_space) out += ' ';
    out.append(text.substr(run, pos - run));
  };
  while (pos < text.size()) {
    CodePoint cp = code_point_at(text, pos);
    if (white_space(cp.value)) {
      end_run();
      pending_space = !out.empty();
      run = pos + cp.length;
    }
    pos += cp.length;
  }
  end_run();
  return out;
}

std::optional<std::string> input_value(const html::Document& document, std::string_view name) {
  // A quotation mark ends the quoted name early: the rest either breaks the selector or, worse,
  // reads as more selector ("x\"],input[name=\"y") and finds another input.
  if (name.find('"') != std::string_view::npos) return std::nullopt;
  std::string selector = "input[name=\"";
  selector += name;
  selector += "\"]";
  std::optional<html::Element> input = document.select_first(selector);
  if (!input) return std::nullopt;
  return input->attr("value");
}

namespace {

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string pad2(std::string_view digits) {
  return digits.size() == 1 ? "0" + std::string(digits) : std::string(digits);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

AspNetFields parse_aspnet_fields(std::string_view page) {
  return parse_aspnet_fields(html::Document::parse(page));
}

AspNetFields parse_aspnet_fields(const html::Document& document) {
  return AspNetFields{
      .viewstate = input_value(document, "__VIEWSTATE").value_or(""),
      .viewstate_generator = input_value(document, "__VIEWSTATEGENERATOR").value_or(""),
      .event_validation = input_value(document, "__EVENTVALIDATION").value_or(""),
  };
}

std::optional<std::string> pt_date_to_iso(std::string_view text) {
  std::string trimmed = trim(text);
  char separator = 0;
  if (contains(trimmed, "/")) {
    separator = '/';
  } else if (contains(trimmed, "-")) {
    separator = '-';
  } else {
    return std::nullopt;
  }
  std::vector<std::string_view> pieces;
  std::string_view rest = trimmed;
  for (;;) {
    size_t at = rest.find(separator);
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (pieces.size() != 3) return std::nullopt;
  std::string_view day = pieces[0], month = pieces[1], year = pieces[2];
  if (day.empty() || day.size() > 2 || month.empty() || month.size() > 2 || year.size() != 4) {
    return std::nullopt;
  }
  if (!all_digits(day) || !all_digits(month) || !all_digits(year)) return std::nullopt;
  return std::string(year) + "-" + pad2(month) + "-" + pad2(day) + "T00:00:00.000Z";
}

std::optional<CitiusError> nesting_failure(std::string_view page_name,
                                           const html::Document& document) {
  const std::optional<html::ParseBound> bound = document.stopped_at();
  if (!bound) return std::nullopt;
  std::string message(page_name);
  switch (*bound) {
    case html::ParseBound::NestingDepth:
      message += " nests its elements more than " + std::to_string(html::kMaxNestingDepth) +
                 " levels deep";
      break;
    case html::ParseBound::Elements:
      message += " holds more than " + std::to_string(html::kMaxElements) + " elements";
      break;
    case html::ParseBound::Attributes:
      message += " holds more than " + std::to_string(html::kMaxAttributes) + " attributes";
      break;
  }
  return CitiusError{CitiusErrorCode::UnexpectedResponse, std::move(message)};
}

}  // namespace citius
