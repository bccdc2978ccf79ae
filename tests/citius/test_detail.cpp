/*
 * Checks how parse_case_header reads a case header page by element id, turning labels into a
 * CaseHeader whose missing fields stay absent. The action value is cleaned from Portuguese number
 * notation into a dot-decimal string, and the filing date becomes ISO midnight UTC. Pages showing
 * a portal error, or neither a court nor a process number, are refused with a message. text_by_id,
 * the lookup underneath, is checked for its whitespace rules and for ids that match nothing.
 */
#include "citius/detail.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace {

using citius::CaseHeader;
using std::nullopt;

// A case header page with the given label markup inside its table.
std::string page_with(const std::string& labels) {
  // The labels are wrapped in a table nested inside the cabecalho table.
  return "<html><body><form><table class=\"cabecalho\"><tr><td><table><tr><td>" + labels +
         "</td></tr></table></td></tr></table></form></body></html>";
}

TEST(ParseCaseHeader, ReadsTheFixturePage) {
  const auto header = citius::parse_case_header(testing_support::read_fixture("detail/dp.html"));
  ASSERT_TRUE(header.has_value()) << header.error();
  EXPECT_EQ(*header, (CaseHeader{
                         "Tribunal Judicial da Comarca de Lisboa",
                         "Juízo Central Cível de Lisboa - Juiz 3",
                         "Ação de Processo Comum",
                         "30000.00",
                         "2021-03-05T00:00:00.000Z",
                     }));
}

TEST(ParseCaseHeader, CleansTheActionValue) {
  struct Case {
    const char* shown;
    std::optional<std::string> value;
  };
  // Dots count as thousands separators and a comma as the decimal mark. For example, "1.234,56 €"
  // loses the euro sign and the dot, and its comma becomes a dot, giving "1234.56". A lone dot
  // group such as "30.000" is kept as written, while several dots without a comma are refused.
  // Text split across tags is joined before cleaning.
  const std::vector<Case> cases = {
      {"1.234,56 €", "1234.56"},
      {"€ 30 000,00", "30000.00"},
      {"30&nbsp;000,00&nbsp;€", "30000.00"},
      {"1,5", "1.5"},
      {"1.000.000,00", "1000000.00"},
      {"30.000 €", "30.000"},
      {"1.000.000 €", nullopt},
      {"1e3", "1e3"},
      {"-2,5E+2 €", "-2.5E+2"},
      {".5", ".5"},
      {"5.", "5."},
      {"Indeterminado", nullopt},
      {"€", nullopt},
      {"", nullopt},
      {"1,2,3", nullopt},
      {"+", nullopt},
      {".", nullopt},
      {"1e", nullopt},
      {"inf", nullopt},
      {"12 345 €<b>,</b>67", "12345.67"},
  };
  for (const Case& c : cases) {
    const auto header = citius::parse_case_header(
        page_with("<span id=\"lblTribunal\">Tribunal</span><span id=\"lblVal\">" +
                  std::string(c.shown) + "</span>"));
    ASSERT_TRUE(header.has_value()) << c.shown;
    EXPECT_EQ(header->action_value, c.value) << c.shown;
  }
}

TEST(ParseCaseHeader, ConvertsTheFilingDate) {
  struct Case {
    const char* shown;
    std::optional<std::string> iso;
  };
  // Day and month may have one digit, the separator may be a slash or a dash, and surrounding
  // whitespace is trimmed. Any other shape leaves the date absent while the header itself still
  // parses.
  const std::vector<Case> cases = {
      {"05/03/2021", "2021-03-05T00:00:00.000Z"},
      {"\n 5-3-2021&nbsp;", "2021-03-05T00:00:00.000Z"},
      {"2021-03-05", nullopt},
      {"05/03/2021 10:30", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) {
    const auto header = citius::parse_case_header(
        page_with("<span id=\"lblNProcesso\">1/21.0T8LSB</span><span id=\"lblDA\">" +
                  std::string(c.shown) + "</span>"));
    ASSERT_TRUE(header.has_value()) << c.shown;
    EXPECT_EQ(header->filed_at, c.iso) << c.shown;
  }
}

TEST(ParseCaseHeader, RefusesPagesThatShowNoCase) {
  struct Case {
    const char* name;
    std::string labels;
    std::optional<std::string> refusal;  // absent: a header is given
  };
  // A non-blank error label wins even when a court is present, and its whitespace is collapsed. A
  // blank error label is ignored. A process number on its own is enough to give a header.
  const std::vector<Case> cases = {
      {"portal error",
       "<span id=\"lblError\">  O processo\n não existe&nbsp;ou não tem acesso. </span>"
       "<span id=\"lblTribunal\">Tribunal</span>",
       "O processo não existe ou não tem acesso."},
      {"blank error text",
       "<span id=\"lblError\">&nbsp; \n</span><span id=\"lblTribunal\">T</span>", nullopt},
      {"neither court nor number",
       "<span id=\"lblEsp\">Ação</span><span id=\"lblVal\">10,00</span>",
       "case header missing tribunal and process number"},
      {"blank court and number",
       "<span id=\"lblTribunal\"> </span><span id=\"lblNProcesso\">&nbsp;</span>",
       "case header missing tribunal and process number"},
      {"number only", "<span id=\"lblNProcesso\">1/21.0T8LSB</span>", nullopt},
  };
  for (const Case& c : cases) {
    const auto header = citius::parse_case_header(page_with(c.labels));
    if (c.refusal) {
      ASSERT_FALSE(header.has_value()) << c.name;
      EXPECT_EQ(header.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(header.has_value()) << c.name;
    }
  }
  // Empty or garbled input gives the missing-fields refusal rather than a separate parse error.
  EXPECT_EQ(citius::parse_case_header("").error(),
            "case header missing tribunal and process number");
  EXPECT_EQ(citius::parse_case_header("\xff\xfe<<<>>>").error(),
            "case header missing tribunal and process number");
}

TEST(ParseCaseHeader, NumberWithoutCourtLeavesTheMissingFieldsAbsent) {
  const auto header =
      citius::parse_case_header(page_with("<span id=\"lblNProcesso\">1/21.0T8LSB</span>"
                                          "<span id=\"lblEsp\"> Inventário </span>"));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, (CaseHeader{nullopt, nullopt, "Inventário", nullopt, nullopt}));
}

TEST(TextById, NormalisesTheFirstMatchAndJoinsAdjacentElements) {
  const auto document = citius::html::Document::parse(
      "<div id=\"a\">  Tribunal\n   Judicial <b>da</b><i>Comarca</i>\u00a0</div>"
      "<div id=\"a\">second</div><div id=\"blank\"> \u00a0 </div>");
  // Only the first element with the id counts. Runs of whitespace, no-break spaces included,
  // collapse to one space and are trimmed, while adjacent inline elements join with no space
  // between them.
  EXPECT_EQ(citius::detail::text_by_id(document, "a"), "Tribunal Judicial daComarca");
  EXPECT_EQ(citius::detail::text_by_id(document, "blank"), nullopt);
  EXPECT_EQ(citius::detail::text_by_id(document, "missing"), nullopt);
  // An id that matches nothing, including one that is not a valid selector, gives nullopt rather
  // than an error.
  EXPECT_EQ(citius::detail::text_by_id(document, "[x"), nullopt);
}

}  // namespace
