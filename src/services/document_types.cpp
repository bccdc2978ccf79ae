#include "services/document_types.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

namespace dossarim::services {
namespace {

constexpr std::string_view kUnknown = "application/octet-stream";
constexpr std::string_view kXml = "application/xml";

// Compared with g_content_type_equals, so aliases (text/xml) count as the same type.
constexpr auto kDocuments = std::to_array<std::string_view>({
    "application/pdf",
    // Office documents. The macro-enabled Office Open XML types are kinds of these, so the
    // comparison is by equality, never by kind.
    "application/rtf",
    "application/msword",
    "application/msword-template",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.template",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.openxmlformats-officedocument.presentationml.slideshow",
    "application/vnd.openxmlformats-officedocument.presentationml.template",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.text-template",
    "application/vnd.oasis.opendocument.text-flat-xml",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.spreadsheet-template",
    "application/vnd.oasis.opendocument.spreadsheet-flat-xml",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.presentation-template",
    "application/vnd.oasis.opendocument.presentation-flat-xml",
    "application/vnd.oasis.opendocument.graphics",
    "application/vnd.oasis.opendocument.graphics-template",
    "application/vnd.oasis.opendocument.graphics-flat-xml",
    // Text.
    "text/plain",
    "text/csv",
    "application/json",
    "application/xml",
    // E-mail messages.
    "message/rfc822",
    "application/vnd.ms-outlook",
    // Archives.
    "application/zip",
});
// What content sniffing gives for several kinds of file at once: ZIP for Office Open XML
// (and other ZIP-based files), OLE storage for the older Office formats and Outlook messages.
// The name then tells which kind it is.
constexpr auto kContainers =
    std::to_array<std::string_view>({"application/zip", "application/x-ole-storage"});

// The text types whose default program may be a web browser, which picks how to show a
// file by its name and runs the scripts of what it takes for a web page.
constexpr auto kBrowserText = std::to_array<std::string_view>(
    {"text/plain", "text/csv", "application/json", "application/xml"});

bool equals(std::string_view type, std::string_view other) {
  return g_content_type_equals(std::string(type).c_str(), std::string(other).c_str());
}

bool is_kind_of(std::string_view type, std::string_view kind) {
  return g_content_type_is_a(std::string(type).c_str(), std::string(kind).c_str());
}

template <size_t N>
bool one_of(std::string_view type, const std::array<std::string_view, N>& list) {
  return std::ranges::any_of(list, [&](std::string_view known) { return equals(type, known); });
}

bool is_image(std::string_view type) {
  return type.starts_with("image/") && !is_kind_of(type, "image/svg+xml") &&
         !equals(type, "image/svg+xml-compressed") && !is_kind_of(type, "application/postscript");
}

bool is_web_xml(std::string_view type) {
  return is_kind_of(type, "application/xhtml+xml") || is_kind_of(type, "image/svg+xml");
}

// What content sniffing may say of a document: a document type, a container that several
// document kinds share, some XML that is no web page, or nothing it recognises (the name
// decides then).
bool content_fits(std::string_view type) {
  return is_document_type(type) || one_of(type, kContainers) || equals(type, kUnknown) ||
         (is_kind_of(type, kXml) && !is_web_xml(type));
}

std::string not_a_document(std::string_view type) {
  return "files of type " + std::string(type) + " are not opened";
}

// ---- XML ----

constexpr size_t kProlog = 64 * 1024;  // where the root element must start
constexpr size_t kPiece = 64 * 1024;   // what one read takes
constexpr std::string_view kDeclaration = "xmlns";

// The namespaces whose elements a browser runs as a web page, by the names used in messages.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kWebNamespaces = {{
    {"http://www.w3.org/1999/xhtml", "XHTML"},
    {"http://www.w3.org/2000/svg", "SVG"},
    {"http://www.mozilla.org/keymaster/gatekeeper/there.is.only.xul", "XUL"},
}};

bool is_xml_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool ends_name(char c) {
  return is_xml_blank(c) || c == '=' || c == '>' || c == '/' || c == '?';
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return out;
}

// Reads up to `size` bytes at `offset`; an empty piece at the end of the file.
std::expected<std::string, int> read_piece(int fd, off_t offset, size_t size) {
  std::string piece(size, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, piece.data(), piece.size(), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  piece.resize(static_cast<size_t>(n));
  return piece;
}

// What keeps the prolog (before the root element) from being harmless, or what the root
// element makes of the document.
std::optional<std::string> prolog_fault(std::string_view text) {
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::string no_root = "the XML file has no root element in its first 64 KiB";
  while (true) {
    while (i < text.size() && is_xml_blank(text[i])) ++i;
    std::string_view rest = text.substr(i);
    if (rest.starts_with("<?")) {
      size_t end = rest.find("?>");
      if (end == std::string_view::npos) return no_root;
      size_t name_end = 2;
      while (name_end < end && !ends_name(rest[name_end])) ++name_end;
      // A browser applies a style sheet named here, and an XSLT one makes a web page.
      if (ascii_lowered(rest.substr(2, name_end - 2)) == "xml-stylesheet") {
        return "the XML file names a style sheet";
      }
      i += end + 2;
    } else if (rest.starts_with("<!--")) {
      size_t end = rest.find("-->");
      if (end == std::string_view::npos) return no_root;
      i += end + 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
      // Declarations of its own (entities, default attributes) could make up a namespace
      // that the rest of the file never spells out.
      char quote = 0;
      size_t j = 9;
      for (; j < rest.size(); ++j) {
        const char c = rest[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          return "the XML file declares entities or attributes in its document type";
        } else if (c == '>') {
          break;
        }
      }
      if (j == rest.size()) return no_root;
      i += j + 1;
    } else if (rest.size() > 1 && rest[0] == '<' && !ends_name(rest[1]) && rest[1] != '!') {
      size_t end = 1;
      while (end < rest.size() && !ends_name(rest[end])) ++end;
      const std::string_view name = rest.substr(1, end - 1);
      const std::string local = ascii_lowered(name.substr(name.rfind(':') + 1));
      if (local == "html" || local == "svg") {
        return "the XML file is a web page or drawing (root element <" + std::string(name) + ">)";
      }
      return std::nullopt;
    } else {
      return no_root;
    }
  }
}

// An attribute value with its character and predefined entity references replaced; absent
// when it holds another reference.
std::optional<std::string> attribute_value(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const size_t end = raw.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view ref = raw.substr(i + 1, end - i - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kPredefined = {
        {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
    auto known = std::ranges::find(kPredefined, ref, &std::pair<std::string_view, char>::first);
    if (known != kPredefined.end()) {
      out += known->second;
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string digits(ref.substr(hex ? 2 : 1));
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      char* stop = nullptr;
      const auto code = g_ascii_strtoull(digits.c_str(), &stop, hex ? 16 : 10);
      if (*stop != '\0' || !g_unichar_validate(static_cast<gunichar>(code))) return std::nullopt;
      char utf8[6];
      out.append(utf8, g_unichar_to_utf8(static_cast<gunichar>(code), utf8));
    } else {
      return std::nullopt;
    }
    i = end;
  }
  return out;
}

// One place where "xmlns" was found in the file.
struct Declaration {
  enum class Kind { None, Incomplete, Value } kind = Kind::None;
  std::string_view raw_value;  // for Kind::Value
  size_t end = 0;              // just past what was read
};

// Reads the namespace declaration whose "xmlns" ends at `i` (`xmlns="..."` or
// `xmlns:prefix="..."`): None when it is no attribute of that name, Incomplete when `text`
// ends before its value does.
Declaration declaration_at(std::string_view text, size_t i) {
  using Kind = Declaration::Kind;
  if (i < text.size() && text[i] == ':') {
    while (i < text.size() && !ends_name(text[i])) ++i;
  } else if (i < text.size() && !ends_name(text[i])) {
    return {Kind::None, {}, i};  // another attribute whose name starts with "xmlns"
  }
  while (i < text.size() && is_xml_blank(text[i])) ++i;
  if (i == text.size()) return {Kind::Incomplete, {}, i};
  if (text[i] != '=') return {Kind::None, {}, i};
  ++i;
  while (i < text.size() && is_xml_blank(text[i])) ++i;
  if (i == text.size()) return {Kind::Incomplete, {}, i};
  const char quote = text[i];
  if (quote != '"' && quote != '\'') return {Kind::None, {}, i};
  const size_t close = text.find(quote, i + 1);
  if (close == std::string_view::npos) return {Kind::Incomplete, {}, i};
  return {Kind::Value, text.substr(i + 1, close - i - 1), close + 1};
}

std::optional<std::string> namespace_fault(std::string_view raw_value) {
  auto value = attribute_value(raw_value);
  if (!value) return "the XML file writes a namespace with an entity";
  for (const auto& [uri, name] : kWebNamespaces) {
    if (*value == uri) return "the XML file declares the " + std::string(name) + " namespace";
  }
  return std::nullopt;
}

// Reads the whole file: every namespace declaration, and every byte (text only: no control
// character but tab and line ends, so no UTF-16 and no encoding with escape sequences that
// could hide a declaration from this reading).
std::optional<std::string> body_fault(int fd) {
  std::string window;  // what is still to be searched, kept across reads
  off_t offset = 0;
  bool at_end = false;
  while (!at_end) {
    auto piece = read_piece(fd, offset, kPiece);
    if (!piece)
      return "the XML file cannot be read: " + std::generic_category().message(piece.error());
    at_end = piece->empty();
    offset += static_cast<off_t>(piece->size());
    if (std::ranges::any_of(*piece, [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return u < 0x20 && !is_xml_blank(c);
        })) {
      return "the XML file holds bytes that are not text";
    }
    window += *piece;
    // Keep enough to find a name cut between two reads.
    size_t keep_from = window.size() - std::min(window.size(), kDeclaration.size() - 1);
    size_t from = 0;
    for (size_t hit; (hit = window.find(kDeclaration, from)) != std::string::npos;) {
      const Declaration found = declaration_at(window, hit + kDeclaration.size());
      if (found.kind == Declaration::Kind::Incomplete && !at_end) {
        keep_from = hit;
        break;
      }
      if (found.kind == Declaration::Kind::Value) {
        if (auto fault = namespace_fault(found.raw_value)) return fault;
      }
      from = std::max(found.end, hit + kDeclaration.size());
      keep_from = std::max(keep_from, std::min(from, window.size()));
    }
    window.erase(0, keep_from);
    if (window.size() > kPiece) return "the XML file holds a namespace declaration over 64 KiB";
  }
  return std::nullopt;
}

std::optional<std::string> xml_fault(int fd) {
  auto prolog = read_piece(fd, 0, kProlog);
  if (!prolog)
    return "the XML file cannot be read: " + std::generic_category().message(prolog.error());
  if (auto fault = prolog_fault(*prolog)) return fault;
  return body_fault(fd);
}

}  // namespace

bool is_document_type(std::string_view type) {
  return one_of(type, kDocuments) || is_image(type);
}

std::expected<void, std::string> check_document(const TypeGuesses& guesses, int fd) {
  const bool named = !equals(guesses.by_name, kUnknown);
  if (named && !is_document_type(guesses.by_name)) {
    return std::unexpected(not_a_document(guesses.by_name));
  }
  if (!is_document_type(guesses.opened_as)) {
    return std::unexpected(not_a_document(guesses.opened_as));
  }
  if (!guesses.by_content.empty() && !content_fits(guesses.by_content)) {
    return std::unexpected(not_a_document(guesses.by_content));
  }
  const bool browser_may_open = one_of(guesses.opened_as, kBrowserText);
  // A browser shows a file by its name: text under a name that says nothing (or something
  // the shared MIME database does not know) is not handed to one.
  if (browser_may_open && !named) {
    return std::unexpected("its name does not say what kind of document it is");
  }
  const bool xml = is_kind_of(guesses.opened_as, kXml) ||
                   (!guesses.by_content.empty() && is_kind_of(guesses.by_content, kXml));
  if (browser_may_open && xml) {
    if (auto fault = xml_fault(fd)) return std::unexpected(*fault);
  }
  return {};
}

}  // namespace dossarim::services
