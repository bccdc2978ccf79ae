/*
 * Tests how unread notifications are read from the portal. parse_notifications_grid turns page
 * markup into NotificationRow values, one per element whose id ends in "_IdDoc". text_by_id looks
 * up an element's trimmed text by its exact id, and to_json writes a row's eight fields under
 * fixed keys. grid_page_link picks the pager postback that reaches a wanted page.
 * fetch_unread_notifications fetches the grid once through a FakePortal and returns the parsed
 * rows together with an optional CitiusError, set when the page is not the grid or offers a next
 * page that the reading does not follow.
 */
#include "citius/notifications.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_portal.hpp"
#include "support/fixtures.hpp"

namespace {

using citius::NotificationRow;

// The fixture holds three rows with a reference. rows[0] shows that fields are trimmed only at
// their ends: the origin keeps its inner newline and indentation, and the act keeps its no-break
// space.
TEST(ParseNotificationsGrid, ReadsEveryRowWithAReference) {
  const auto rows = citius::parse_notifications_grid(
      testing_support::read_fixture("notifications/NotCitIndex.html"));
  // ASSERT stops the test on a wrong count, so the rows[0..2] reads below never go past the
  // vector's end.
  ASSERT_EQ(rows.size(), 3u);
  // The fields follow the key order of the JSON test: origem, dataElaboracao, acto, tribunal,
  // unOrg, processo, especie, referencia. Here processo comes from the cell after the unit's cell,
  // past an empty one.
  EXPECT_EQ(rows[0], (NotificationRow{
                         "Tribunal\n      Judicial",
                         "12-03-2024",
                         "Notificação\u00a0por transmissão electrónica de dados",
                         "Tribunal Judicial da Comarca de Lisboa",
                         "Juízo Central Cível de Lisboa - Juiz 3",
                         "1234/21.0T8LSB",  // after an empty cell
                         "Ação de Processo Comum",
                         "412 77301",
                     }));
  // The unit is wrapped in a span, so its parent is not the cell: no process number.
  EXPECT_EQ(rows[1],
            (NotificationRow{"", "13-03-2024", "Citação", "Tribunal Judicial da Comarca do Porto",
                             "Juízo Local Cível do Porto", "", "Ação Especial", "41277302"}));
  // Header cells and comments are passed over; a nested table's text counts for its cell.
  // The same reference as the row before still gives a row of its own.
  EXPECT_EQ(rows[2],
            (NotificationRow{"", "", "", "", "Juízo de Comércio", "77/22.4T8LSB", "", "41277302"}));
}

TEST(ParseNotificationsGrid, RowEdgeCases) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<NotificationRow> rows;
  };
  // "blank reference": a reference of spaces and &nbsp; gives no row, even with an origin present.
  // "empty prefix": ids with nothing before the underscore still pair the origin with the
  // reference. "suffix letter case": "_iddoc" does not match, so the suffix is compared with its
  // letter case. "reference on another element": a div with that id gives no row. "quote in the
  // prefix": the reference is read but the origin is left empty.
  const std::vector<Case> cases = {
      {"not the grid", testing_support::read_fixture("detail/dp.html"), {}},
      {"empty page", "", {}},
      {"blank reference",
       R"(<span id="r_lblOrigem">X</span><span id="r_IdDoc"> &nbsp;
</span>)",
       {}},
      {"empty prefix",
       R"(<span id="_lblOrigem"> Origem </span><span id="_IdDoc">7</span>)",
       {NotificationRow{"Origem", "", "", "", "", "", "", "7"}}},
      {"suffix letter case", R"(<span id="r_iddoc">7</span>)", {}},
      {"reference on another element", R"(<div id="r_IdDoc">7</div>)", {}},
      {"quote in the prefix",
       R"(<span id='a"b_lblOrigem'>Origem</span><span id='a"b_IdDoc'>8</span>)",
       {NotificationRow{"", "", "", "", "", "", "", "8"}}},
      {"unit element is the cell itself (its parent is the row)",
       R"(<table><tr><td id="r_DescricaoUnidadeOrganica">U</td><td>12/24.0T8LSB</td>
          <td><span id="r_IdDoc">9</span></td></tr></table>)",
       {NotificationRow{"", "", "", "", "U", "", "", "9"}}},
      {"unit element outside a table",
       R"(<div><span id="r_DescricaoUnidadeOrganica">U</span></div><span id="r_IdDoc">9</span>)",
       {NotificationRow{"", "", "", "", "U", "", "", "9"}}},
      {"process cell normalised",
       "<table><tr><td><span id=\"r_DescricaoUnidadeOrganica\">U</span></td><td>\n  "
       "12/24.0T8LSB\u00a0\u00a0-\tApenso A\n</td><td><span id=\"r_IdDoc\">9</span></td></tr></"
       "table>",
       {NotificationRow{"", "", "", "", "U", "12/24.0T8LSB - Apenso A", "", "9"}}},
  };
  // Each page is parsed on its own, and the case name is streamed into the failure message so a
  // mismatch says which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(citius::parse_notifications_grid(c.page), c.rows) << c.name;
  }
}

// The reference sits in the first cell, before the unit, and still gives a row. The cells after
// the unit hold only &nbsp; or nothing, so processo comes out as an empty string.
TEST(ParseNotificationsGrid, UnitCellFollowedOnlyByEmptyCellsGivesAnEmptyNumber) {
  const auto rows = citius::parse_notifications_grid(
      R"(<table><tr><td><span id="r_IdDoc">9</span></td>
         <td><span id="r_DescricaoUnidadeOrganica">U</span></td><td>&nbsp;</td><td></td></tr></table>)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].processo, "");
}

// Ids match exactly, letter case included: "Row_X" and "row_x" find different elements. An element
// that exists but is empty gives "", while an id no element carries gives nullopt.
TEST(NotificationsTextById, ExactIdTrimmedTextAndEmptyVersusAbsent) {
  const auto document = citius::html::Document::parse(
      "<span id=\"Row_X\">upper</span><span id=\"row_x\"> a\n b\u00a0</span>"
      "<span id=\"row_x\">second</span><span id=\"empty\"></span>");
  // Two spans carry "row_x" and the first one is read. Its text " a\n b" plus a trailing no-break
  // space loses the outer space and the no-break space but keeps the inner newline.
  EXPECT_EQ(citius::notifications::text_by_id(document, "row_x"), "a\n b");
  EXPECT_EQ(citius::notifications::text_by_id(document, "Row_X"), "upper");
  EXPECT_EQ(citius::notifications::text_by_id(document, "empty"), "");
  EXPECT_EQ(citius::notifications::text_by_id(document, "missing"), std::nullopt);
  EXPECT_EQ(citius::notifications::text_by_id(document, "row\"_x"), std::nullopt);
}

// A default row still writes all eight keys, as empty strings and in a fixed order. The second row
// shows a quote inside a value escaped by the JSON dump.
TEST(NotificationRowJson, EightStringKeysInOrder) {
  EXPECT_EQ(
      citius::to_json(NotificationRow{}).dump(),
      R"({"origem":"","dataElaboracao":"","acto":"","tribunal":"","unOrg":"","processo":"","especie":"","referencia":""})");
  const NotificationRow row{"Tribunal", "12-03-2024",  "Citação",        "TJ Lisboa",
                            "Juízo 3",  "1/24.0T8LSB", "Ação \"Comum\"", "41277301"};
  EXPECT_EQ(
      citius::to_json(row).dump(),
      R"({"origem":"Tribunal","dataElaboracao":"12-03-2024","acto":"Citação","tribunal":"TJ Lisboa","unOrg":"Juízo 3","processo":"1/24.0T8LSB","especie":"Ação \"Comum\"","referencia":"41277301"})");
}

}  // namespace

namespace {

using citius::GridPageLink;

TEST(GridPageLink, FindsThePagerPostbackOfAPage) {
  // The current page 1 is a plain span with no link. Pages 2 and 3 are links in two quoting styles
  // (&#39; entities, and double quotes with spaces), "..." links to page 11, and a last link uses
  // "Page$Last".
  const std::string numbered =
      "<table id=\"gvNotCit\"><tr><td><span>1</span></td>"
      "<td><a href=\"javascript:__doPostBack(&#39;ctl00$gv&#39;,&#39;Page$2&#39;)\">2</a></td>"
      "<td><a href='javascript:__doPostBack( \"ctl00$gv\" , \"Page$3\" )'>3</a></td>"
      "<td><a href=\"javascript:__doPostBack('ctl00$gv','Page$11')\">...</a></td>"
      "<td><a href=\"javascript:__doPostBack('ctl00$gv','Page$Last')\">&gt;&gt;</a></td>"
      "</tr></table>";
  // A pager with no numbers, only a sort postback and a next postback, so a request for page 2 can
  // only be met by "Page$Next".
  const std::string next_only =
      "<a href=\"javascript:__doPostBack('ctl00$gv','Sort$Data')\">Data</a>"
      "<a href=\"javascript:__doPostBack('ctl00$gv','Page$Next')\">Seguinte</a>";
  struct Case {
    const char* name;
    std::string page;
    std::uint32_t wanted;
    std::optional<GridPageLink> expected;
  };
  // Page 1 has no link because it is the page shown. A "Sort$..." argument is not a pager link,
  // and a call missing its closing quote and parenthesis gives no link at all.
  const Case cases[] = {
      {"numbered link, entities decoded", numbered, 2, GridPageLink{"ctl00$gv", "Page$2"}},
      {"double quotes and spaces", numbered, 3, GridPageLink{"ctl00$gv", "Page$3"}},
      {"the link past the numbers shown", numbered, 11, GridPageLink{"ctl00$gv", "Page$11"}},
      {"no link to the page shown", numbered, 1, std::nullopt},
      {"next link when there are no numbers", next_only, 2, GridPageLink{"ctl00$gv", "Page$Next"}},
      {"other postbacks are no pager", "<a href=\"javascript:__doPostBack('x','Sort$Data')\">a</a>",
       2, std::nullopt},
      {"unclosed call", "<a href=\"javascript:__doPostBack('x','Page$2\">a</a>", 2, std::nullopt},
      {"no pager", "<p>Sem notificações</p>", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto document = citius::html::Document::parse(c.page);
    // grid_page_link compares both the event target and the argument, so a case fails if either
    // one differs from the expected link.
    EXPECT_EQ(citius::grid_page_link(document, c.wanted), c.expected) << c.name;
  }
}

}  // namespace

namespace {

using testing_support::FakePortal;
using testing_support::Reply;

// A one-page grid as the portal shows it: its form, one notification row (whose reference
// opens the notification by a postback) and `extra` after the grid.
std::string one_page_grid(const std::string& extra, bool with_form = true, bool with_row = true) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Notifica\xC3\xA7\xC3\xB5"
      "es</title></head><body>";
  // The form posts back to the grid's own address. The cases leave it out to show that a grid
  // table without its form is still taken as the grid.
  if (with_form) {
    page += "<form method=\"post\" action=\"./NotCitIndex.aspx?Lidas=0\" id=\"aspnetForm\">";
  }
  page += "<table id=\"ctl00_cp_gvNotCit\">";
  if (with_row) {
    // One row: unit J1, process 1/24.0T8LSB in the next cell, and reference 41277301 inside a
    // postback link. A page built with with_row therefore parses to exactly one row.
    page +=
        "<tr><td><span id=\"r_DescricaoUnidadeOrganica\">J1</span></td><td>1/24.0T8LSB</td>"
        "<td><a href=\"javascript:__doPostBack('ctl00$cp$gvNotCit$ctl02$lnkDoc','')\">"
        "<span id=\"r_IdDoc\">41277301</span></a></td></tr>";
  }
  // `extra` goes after the table but inside the form, so any control it adds sits on the same page
  // as the grid.
  page += "</table>" + extra;
  if (with_form) page += "</form>";
  return page + "</body></html>";
}

// The grid is taken only when it is recognised as the grid, and whole only when no control
// offers a next page the reading does not follow; a control that does nothing on this page
// (disabled, or leading away) does not count.
TEST(FetchUnreadNotifications, RecognisedGridsAndNextPagesThatAreNotFollowed) {
  struct Case {
    const char* name;
    std::string page;
    std::size_t rows;
    std::optional<std::string> failure;  // "$URL" stands for the grid's address
  };
  // Each message for an unfollowed control is this prefix, then the control's postback target
  // (plus the argument for a pager postback) or the raw markup of a plain link, then ")".
  const std::string unfollowed =
      "NotCitIndex.aspx pager offers a next page that cannot be followed (";
  // A page with a form whose action is another page and with no grid table. This is the page the
  // "another page" case expects to fail.
  std::string no_grid =
      "<!DOCTYPE html><html><body><form method=\"post\" action=\"./Manutencao.aspx\">"
      "<p>Em manuten\xC3\xA7\xC3\xA3o</p></form></body></html>";
  // "rows without form or grid" gives a row and no failure, so parsed rows alone are enough to
  // accept a page. Disabled controls, sort or first-page postbacks, and menu entries leading
  // elsewhere do not count. A link button, a submit button, an image link, an arrow, a lone
  // "Page$Last" and a plain link to page 2 each set the failure.
  const std::vector<Case> cases = {
      {"the grid with its row", one_page_grid(""), 1, std::nullopt},
      {"the grid's page without rows", one_page_grid("", true, false), 0, std::nullopt},
      {"the grid without a form", one_page_grid("", false, false), 0, std::nullopt},
      {"rows without form or grid",
       "<table><tr><td><span id=\"x_DescricaoUnidadeOrganica\">J</span></td><td>2/24</td>"
       "<td><span id=\"x_IdDoc\">7</span></td></tr></table>",
       1, std::nullopt},
      {"another page", no_grid, 0,
       "NotCitIndex.aspx returned a page that is not the unread notifications grid at $URL"},
      {"a disabled link button",
       one_page_grid("<a id=\"lnkSeguinte\" class=\"aspNetDisabled\">Seguinte</a>"), 1,
       std::nullopt},
      {"a disabled button",
       one_page_grid(
           "<input type=\"submit\" name=\"btnSeguinte\" value=\"Seguinte\" disabled=\"disabled\">"),
       1, std::nullopt},
      {"a sort link and a link to the first page",
       one_page_grid("<a href=\"javascript:__doPostBack('ctl00$gv','Sort$Data')\">Data</a>"
                     "<a href=\"javascript:__doPostBack('ctl00$gv','Page$First')\">&lt;&lt;</a>"),
       1, std::nullopt},
      {"menu entries that lead away or post back to the menu",
       one_page_grid("<a href=\"../Agenda/Diligencias.aspx\">Seguinte</a>"
                     "<a href=\"javascript:__doPostBack('ctl00$Menu','Agenda\\\\Proximas')\">"
                     "Pr\xC3\xB3ximas dilig\xC3\xAAncias</a>"),
       1, std::nullopt},
      {"a link button",
       one_page_grid("<a id=\"lnkSeguinte\" "
                     "href=\"javascript:__doPostBack('ctl00$cp$lnkSeguinte','')\">Seguinte</a>"),
       1, unfollowed + "ctl00$cp$lnkSeguinte)"},
      {"a submit button",
       one_page_grid(
           "<input type=\"submit\" name=\"ctl00$cp$btnProxima\" value=\"Pr\xC3\xB3xima\">"),
       1, unfollowed + "ctl00$cp$btnProxima)"},
      {"an image link",
       one_page_grid("<a href=\"javascript:__doPostBack('ctl00$cp$imgSeg','')\"><img "
                     "src=\"seta.gif\" alt=\"P\xC3\xA1gina seguinte\"></a>"),
       1, unfollowed + "ctl00$cp$imgSeg)"},
      {"an arrow",
       one_page_grid("<a href=\"javascript:__doPostBack('ctl00$cp$lnkSeta','')\">&raquo;</a>"), 1,
       unfollowed + "ctl00$cp$lnkSeta)"},
      {"the pager's link to its last page only",
       one_page_grid("<a href=\"javascript:__doPostBack('ctl00$gv','Page$Last')\">&gt;&gt;</a>"), 1,
       unfollowed + "ctl00$gv Page$Last)"},
      {"a plain link to the next page",
       one_page_grid(
           "<a href=\"NotCitIndex.aspx?Lidas=0&amp;p=2\">Pr\xC3\xB3xima p\xC3\xA1gina</a>"),
       1,
       unfollowed +
           "<a href=\"NotCitIndex.aspx?Lidas=0&amp;p=2\">Pr\xC3\xB3xima p\xC3\xA1gina</a>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh portal per case keeps the request count below to this case's fetch alone.
    FakePortal portal;
    portal.on("GET", std::string(citius::kUnreadNotificationsPath), Reply::html(c.page));
    auto client = citius::CitiusClient::create(portal.client_settings());
    ASSERT_TRUE(client.has_value());

    // The rows are returned even when a failure is set: the failing cases still expect their one
    // row.
    const citius::UnreadGrid grid = citius::fetch_unread_notifications(**client);

    EXPECT_EQ(grid.rows.size(), c.rows);
    if (!c.failure) {
      EXPECT_FALSE(grid.failure) << grid.failure->message;
    } else {
      std::string message = *c.failure;
      // "$URL" is 4 characters long. It is swapped for the grid's full address, which the portal
      // knows only at run time.
      if (auto at = message.find("$URL"); at != std::string::npos) {
        message.replace(at, 4, portal.origin() + std::string(citius::kUnreadNotificationsPath));
      }
      ASSERT_TRUE(grid.failure);
      EXPECT_EQ(*grid.failure,
                (citius::CitiusError{citius::CitiusErrorCode::UnexpectedResponse, message}));
    }
    // A single request per case: the grid is fetched once, and no pager or next-page control is
    // ever followed.
    EXPECT_EQ(portal.requests().size(), 1u);
  }
}

}  // namespace
