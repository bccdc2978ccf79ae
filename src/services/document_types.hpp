#pragma once

// What the opener lets the desktop open from a case folder: the documents a lawyer keeps
// there (PDF, images, office documents, plain text, XML, e-mail messages, ZIP archives) and
// nothing else. A file is judged by its name and by its content, each as shared-mime-info
// reads it; a page can choose both, so both must name a document.

#include <expected>
#include <string>
#include <string_view>

namespace dossarim::services {

// The content types that one file was given.
struct TypeGuesses {
  std::string by_name;     // from the name alone; "application/octet-stream" when it says nothing
  std::string by_content;  // from the first bytes alone; empty for an empty file
  std::string opened_as;   // the one whose default program opens the file
};

// Whether a file of content type `type` is a document that may be opened: PDF; images but
// SVG and PostScript; OpenDocument, Office Open XML (without macros), the older Office formats
// and RTF; plain text, CSV and JSON; XML; e-mail messages; ZIP archives.
bool is_document_type(std::string_view type);

// Succeeds when the file open at `fd` with these guesses is a document that may be opened.
// Fails with the reason, in words: a guess that names no document, text whose name says
// nothing of it, or XML that a browser would show as a web page (an XHTML or SVG root, the
// XHTML, SVG or XUL namespace declared anywhere, a style sheet, declarations of its own in
// its document type, bytes that are not text). Only XML that may reach a browser is read, to
// its end; the other checks read nothing.
std::expected<void, std::string> check_document(const TypeGuesses& guesses, int fd);

}  // namespace dossarim::services
