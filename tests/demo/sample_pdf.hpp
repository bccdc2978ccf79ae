#pragma once

// Small one-page PDF documents for the demo portal: a bold title and lines of text in the
// standard Helvetica fonts, so any PDF viewer shows them without embedded fonts.

#include <string>
#include <string_view>
#include <vector>

namespace demo {

// A complete PDF file (A4 page, cross-reference table with exact offsets) showing `title`
// and then `lines`, one per line. Text is UTF-8; characters outside Windows-1252 show as "?".
std::string sample_pdf(std::string_view title, const std::vector<std::string>& lines);

// `text` (UTF-8) in Windows-1252, the encoding of the PDF's standard fonts; characters it
// lacks (and malformed UTF-8) become "?".
std::string to_windows_1252(std::string_view text);

}  // namespace demo
