/*
 * Builds the bytes of a one-page PDF that uses only the standard fonts. Text arrives as UTF-8 and
 * is mapped to Windows-1252 by to_windows_1252, which walks the input with next_code_point and
 * looks up the few characters outside Latin-1 in kBeyondLatin1. literal escapes each encoded
 * string, page_content draws the title, a rule and the lines, and sample_pdf wraps everything in
 * seven numbered objects. The cross-reference table records each object's byte offset, measured
 * while the file is appended.
 */
#include "demo/sample_pdf.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace demo {
namespace {

// Windows-1252 bytes 0x80-0x9F that stand for characters beyond Latin-1.
constexpr std::array<std::pair<char32_t, unsigned char>, 12> kBeyondLatin1 = {{
    {U'€', 0x80},
    {U'‚', 0x82},
    {U'„', 0x84},
    {U'…', 0x85},
    {U'‘', 0x91},
    {U'’', 0x92},
    {U'“', 0x93},
    {U'”', 0x94},
    {U'•', 0x95},
    {U'–', 0x96},
    {U'—', 0x97},
    {U'™', 0x99},
}};

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`; U+FFFD for a malformed one.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  // The lead byte gives the number of continuation bytes. For example, 0xC3 gives 1 and 0xE2 gives
  // 2, while a lone continuation byte (0x80–0xBF) gives -1 and becomes U+FFFD.
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  if (extra < 0) return U'\uFFFD';
  // 0x3F >> extra keeps the lead's payload bits. For "é" (C3 A9), 0xC3 & 0x1F = 3, then (3 << 6) |
  // (0xA9 & 0x3F) = 0xE9.
  char32_t cp = lead & (0x3F >> extra);
  for (; extra > 0; --extra) {
    // When the sequence is truncated or a byte is not 10xxxxxx, the result is U+FFFD. i is left at
    // that byte, so it is decoded again as a new lead.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      return U'\uFFFD';
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return cp;
}

// A PDF literal string: parentheses and backslashes escaped.
std::string literal(std::string_view text) {
  std::string out = "(";
  // Escaping is done on the encoded bytes, one byte per character, so each '(', ')' or '\' gets
  // exactly one backslash.
  for (char c : to_windows_1252(text)) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

std::string page_content(std::string_view title, const std::vector<std::string>& lines) {
  // The title is set in F2 at 18 points with a rule under it. The body uses F1 at 11 points, and
  // TL sets the 16-unit leading that each T* then moves down by.
  std::string content = "0.12 0.23 0.37 rg\nBT /F2 18 Tf 64 770 Td " + literal(title) + " Tj ET\n";
  content += "0.12 0.23 0.37 RG 1 w 64 758 m 531 758 l S\n";
  content += "0 0 0 rg\nBT /F1 11 Tf 16 TL 64 730 Td\n";
  for (const auto& line : lines) content += literal(line) + " Tj T*\n";
  content += "ET\n";
  return content;
}

}  // namespace

std::string to_windows_1252(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    // ASCII and U+00A0–U+00FF keep the same byte in Windows-1252. U+0080–U+009F are not in the
    // table, so they become '?', and so does U+FFFD from malformed input.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char mapped = '?';
    for (const auto& [from, to] : kBeyondLatin1) {
      if (from == cp) mapped = static_cast<char>(to);
    }
    out += mapped;
  }
  return out;
}

std::string sample_pdf(std::string_view title, const std::vector<std::string>& lines) {
  const std::string content = page_content(title, lines);
  // Object numbers are positions plus one: catalog 1, pages 2, page 3, fonts 4 and 5, content
  // stream 6 and info 7. The "n 0 R" references rely on this order.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
      "/Resources << /Font << /F1 4 0 R /F2 5 0 R >> >> /Contents 6 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Title " + literal(title) + " /Producer (Dossarim demo portal) >>",
  };

  // The second line's bytes above 0x7F mark the file as binary for transfer programs.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t n = 0; n < objects.size(); ++n) {
    // The offset is taken before appending, so it points at the "n 0 obj" line itself.
    offsets.push_back(pdf.size());
    pdf += std::to_string(n + 1) + " 0 obj\n" + objects[n] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the free-list head, so the table holds objects.size() + 1 entries, which is the
  // same number the trailer gives as /Size.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::array<char, 24> entry{};
    // Each entry is exactly 20 bytes: a ten-digit offset, a space, a five-digit generation, a
    // space, 'n', a space and a newline.
    std::snprintf(entry.data(), entry.size(), "%010zu 00000 n \n", offset);
    pdf += entry.data();
  }
  // /Info names the last object, number objects.size() = 7. startxref gives the byte offset of the
  // "xref" keyword recorded above.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info " +
         std::to_string(objects.size()) + " 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return pdf;
}

}  // namespace demo
