// The demo portal's documents are well-formed PDF files: every cross-reference entry points
// at its object, and the text is in the standard fonts' encoding.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "demo/sample_pdf.hpp"

namespace {

// The byte offsets the file's cross-reference table gives for objects 1..n.
std::vector<std::size_t> xref_offsets(const std::string& pdf) {
  // An in-use entry is a ten-digit offset, generation 00000, "n", space and newline; the free
  // entry for object 0 does not match, so index 0 holds object 1. Without a table the result is
  // empty and the size assertion fails.
  std::vector<std::size_t> offsets;
  const std::size_t table = pdf.find("\nxref\n");
  if (table == std::string::npos) return offsets;
  const std::regex entry(R"((\d{10}) 00000 n \n)");
  for (auto it = std::sregex_iterator(pdf.begin() + static_cast<long>(table), pdf.end(), entry);
       it != std::sregex_iterator(); ++it) {
    offsets.push_back(std::stoul((*it)[1]));
  }
  return offsets;
}

// The lines include an empty one and parentheses and a backslash to test escaping. For n = 0 the
// compare takes 1 + 6 = 7 bytes and expects "1 0 obj"; "0 8" counts the free entry plus the 7
// objects.
TEST(SamplePdf, CrossReferenceTableMatchesTheObjects) {
  const std::string pdf = demo::sample_pdf(
      "Sentença", {"Processo n.º 1234/21.0T8LSB", "", "(entre parênteses) \\ barra"});
  ASSERT_TRUE(pdf.starts_with("%PDF-1.4\n"));
  ASSERT_TRUE(pdf.ends_with("%%EOF\n"));

  const auto offsets = xref_offsets(pdf);
  ASSERT_EQ(offsets.size(), 7u);
  for (std::size_t n = 0; n < offsets.size(); ++n) {
    EXPECT_EQ(
        pdf.compare(offsets[n], std::to_string(n + 1).size() + 6, std::to_string(n + 1) + " 0 obj"),
        0)
        << "object " << n + 1;
  }
  const std::size_t start = pdf.rfind("startxref\n");
  ASSERT_NE(start, std::string::npos);
  // start + 10 skips "startxref\n"; the number must be the offset of the table header itself.
  EXPECT_EQ(std::stoul(pdf.substr(start + 10)), pdf.find("xref\n0 8\n"));

  // The content stream's declared length is its real length.
  const std::smatch length = [&] {
    std::smatch m;
    std::regex_search(pdf, m, std::regex(R"(/Length (\d+) >>\nstream\n)"));
    return m;
  }();
  ASSERT_FALSE(length.empty());
  // The stream data starts right after "stream\n", so the declared length must land exactly on
  // "endstream\n".
  const std::size_t body = static_cast<std::size_t>(length.position(0) + length.length(0));
  EXPECT_EQ(pdf.compare(body + std::stoul(length[1]), 10, "endstream\n"), 0);
  // Parentheses and the backslash are escaped with a backslash inside the literal string, and ê is
  // written as the single byte 0xEA.
  EXPECT_NE(pdf.find("(\\(entre par\xEAnteses\\) \\\\ barra) Tj"), std::string::npos);
}

// Characters outside the code page (Ω, the emoji) each become one "?", and a malformed sequence
// (0xC3 then "(") becomes one "?" while the following byte is kept.
TEST(SamplePdf, TextIsWrittenInWindows1252) {
  struct Row {
    const char* name;
    std::string utf8;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ascii", "Despacho 12/05", "Despacho 12/05"},
      {"latin1", "Ação nº", "A\xE7\xE3o n\xBA"},
      {"euro and dash", "45.000,00 € – custas", "45.000,00 \x80 \x96 custas"},
      {"outside the code page", "Ω😀", "??"},
      {"malformed utf-8", "a\xC3(b", "a?(b"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(demo::to_windows_1252(row.utf8), row.expected) << row.name;
  }
}

}  // namespace
