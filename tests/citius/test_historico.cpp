/*
 * Builds portal-shaped pages (history grid, pager, popup with its two selects) as strings, serves
 * them from a FakePortal, and checks how the history reader, the history walk, the popup readers,
 * persist_bytes, download_attachments and download_acto_pdf read them and what they write to disk.
 * Each portal test registers replies by method and target with on or on_sequence, makes a client
 * bound to that portal with make_client, runs the code under test, and then checks the result and
 * the recorded requests, postback bodies included. Some download tests fork a child under another
 * user, or spawn and kill a separate program, to see what the file system holds afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "citius/client.hpp"
#include "citius/historico.hpp"
#include "citius/html.hpp"
#include "support/child_process.hpp"
#include "support/fake_portal.hpp"
#include "support/portal_world.hpp"
#include "support/temp_dir.hpp"

using citius::CitiusErrorCode;
using citius::HistoricoRow;
using citius::SelectOption;
using testing_support::FakePortal;
using testing_support::Reply;
using testing_support::TempDir;

namespace citius {
// Lets googletest print a CitiusError through debug() when an EXPECT_EQ on errors fails; it lives
// in namespace citius so argument-dependent lookup finds it.
void PrintTo(const CitiusError& error, std::ostream* out) {
  *out << error.debug();
}
}  // namespace citius

namespace {

// UTF-8 no-break space. Rows and labels use it to check that the readers treat it as white space
// when they trim and collapse text.
constexpr char kNbsp[] = "\u00A0";

// ---------------------------------------------------------------------------------------------
// Pages shaped like the portal's.

struct HiddenFields {
  // Empty by default; the popup tests leave it empty when the hidden fields do not matter to the
  // check.
  std::string viewstate;
  // One fixed value shared by every page unless a test sets another; the expected postback bodies
  // carry it unchanged.
  std::string generator = "8D0E13E6";
  std::string validation;
};

// Writes the five hidden form fields in a fixed order with empty event target and argument. The
// expected history postbacks begin with these same five fields in this order, so
// kFirstPagePostback lines up with what this writes.
std::string hidden_inputs(const HiddenFields& fields) {
  return "<input type=\"hidden\" name=\"__EVENTTARGET\" id=\"__EVENTTARGET\" value=\"\" />\n"
         "<input type=\"hidden\" name=\"__EVENTARGUMENT\" id=\"__EVENTARGUMENT\" value=\"\" />\n"
         "<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"" +
         fields.viewstate +
         "\" />\n"
         "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" id=\"__VIEWSTATEGENERATOR\" "
         "value=\"" +
         fields.generator +
         "\" />\n"
         "<input type=\"hidden\" name=\"__EVENTVALIDATION\" id=\"__EVENTVALIDATION\" value=\"" +
         fields.validation + "\" />\n";
}

// A grid row of the history page: date, reference, document cell, act and the optional cells.
std::string movement(std::string date, std::string reference, std::string act,
                     std::string doc_link = "") {
  // With no link the cell holds only &nbsp;. With a link it holds an onclick that opens
  // DocHistoricoPopup.aspx?w=<link>, and the reader is expected to take that token back out as the
  // row's doc_link ("AbC9-x" in the first page test).
  const std::string doc_cell =
      doc_link.empty() ? "<td class=\"doc\">&nbsp;</td>"
                       : "<td class=\"doc\"><a href=\"#\" onclick=\"javascript:window.open("
                         "'/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=" +
                             doc_link +
                             "&amp;o=1','Doc','width=800');return false;\">"
                             "<img src=\"../imagens/pdf.gif\" alt=\"Documento\" /></a></td>";
  // Seven cells in all. The three trailing fixed cells fill the row's fourth to sixth fields,
  // destination first, as the expected row {"1005", ..., "Mandatário", "Ana Sofia Marques",
  // "Advogado", "AbC9-x"} shows.
  return "<tr class=\"linha\"><td class=\"data\">" + date + "</td><td>" + reference + "</td>" +
         doc_cell + "<td>" + act +
         "</td><td>Mandatário</td><td>Ana Sofia Marques</td><td>Advogado</td></tr>\n";
}

// What one history page holds. history_html turns it into markup, and the walk tests build one of
// these per page number.
struct HistoryPage {
  HiddenFields hidden;
  // Raw <tr> strings, so a test can put malformed rows beside the ones built by movement().
  std::vector<std::string> rows;
  // Empty means the page has none, and the walk then posts defaults: kSecondPagePostback carries
  // txtLID= and txtFID= empty, pindex=0 and pcount=20.
  std::string pager_inputs;  // DrpPager, txtLID, txtFID, pindex, pcount as the page holds them
  // Adds the btnPSeguinte image input. Its presence alone tells the reader another page follows,
  // and the postback then sends btnPSeguinte.x=5&btnPSeguinte.y=6.
  bool next_button = false;
  // Placed verbatim in a span of the pager area. The next-page tests also put arbitrary markup
  // here, such as a script that mentions the button.
  std::string page_label;  // "Página 1 / 3"
};

// The form's action matches kHistoryTarget (ID=123, UNO=45). The grid has id dgHist and starts
// with a header row ("Data", "Referência", ...) that the reader must not take as a movement.
std::string history_html(const HistoryPage& page) {
  std::string html =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>CITIUS - Histórico do "
      "Processo</title></head>\n<body>\n"
      "<form name=\"aspnetForm\" method=\"post\" action=\"./h.aspx?ID=123&amp;UNO=45\" "
      "id=\"aspnetForm\">\n" +
      hidden_inputs(page.hidden) +
      "<div id=\"ctl00_ctl00_Conteudo_cpHabilus_pnlHistorico\">\n"
      "<span id=\"ctl00_ctl00_Conteudo_cpHabilus_lblTitulo\">Histórico</span>\n"
      "<table id=\"dgHist\" class=\"grelha\" cellspacing=\"0\" border=\"0\">\n"
      "<tr class=\"cabecalho\"><td>Data</td><td>Referência</td><td>Doc.</td><td>Acto</td>"
      "<td>Destino</td><td>Interveniente</td><td>Qualidade</td></tr>\n";
  // Rows follow the header verbatim, in the order the test gave them; the readers return movements
  // in this document order.
  for (const std::string& row : page.rows) html += row;
  // Pager inputs and the label sit in the pagination div after the table, so a page without a next
  // button is judged only by what this area and any script say.
  html += "</table>\n<div id=\"ctl00_ctl00_Conteudo_cpHabilus_pnlPaginacao\">\n" +
          page.pager_inputs + "<span class=\"paginacao\">" + page.page_label + "</span>\n";
  if (page.next_button) {
    html +=
        "<input type=\"image\" name=\"btnPSeguinte\" id=\"btnPSeguinte\" "
        "src=\"../imagens/seguinte.gif\" alt=\"Página seguinte\" />\n";
  }
  html += "</div></div>\n</form>\n</body></html>\n";
  return html;
}

// Takes pindex, pcount, lid, fid but writes txtLID, txtFID, pindex, pcount, which is the order
// those fields take in the expected postback bodies. DrpPager is always 20. The walk tests pass
// each page's last reference as lid and its first as fid, e.g. 1008 and 1010 for the first page.
std::string pager_inputs(std::string pindex, std::string pcount, std::string lid, std::string fid) {
  return "<input type=\"hidden\" name=\"DrpPager\" value=\"20\" />"
         "<input type=\"hidden\" name=\"txtLID\" value=\"" +
         lid + "\" /><input type=\"hidden\" name=\"txtFID\" value=\"" + fid +
         "\" /><input type=\"hidden\" name=\"pindex\" value=\"" + pindex +
         "\" /><input type=\"hidden\" name=\"pcount\" value=\"" + pcount + "\" />\n";
}

// The portal's unexpected-error page. The tests expect it to be recognized both when served
// directly and when reached through a redirect to /habilus/Erro.aspx.
std::string erro_page_html() {
  return "<html><head><title>CITIUS - Erro inesperado</title></head><body>"
         "<div id=\"ctl00_ctl00_Conteudo_cpHabilus_pnlErro\">Não foi possível processar o "
         "pedido.</div></body></html>";
}

// What one document popup holds. Each empty member leaves its element out of the markup, so one
// struct covers popups with two selects, one select, or only a direct link.
struct PopupPage {
  HiddenFields hidden;
  std::vector<std::string> attachments;  // <option> elements of lstAnexos; empty: no select
  std::vector<std::string> documents;    // <option> elements of ddlDocumentos; empty: no select
  std::string document_token;            // ActoProcessual.aspx?w= token shown; empty: none
};

// The form posts to DocHistoricoPopup.aspx?w=PopW1, matching kPopupTarget. Each select's onchange
// posts back under the select's own name, which is why the download posts __EVENTTARGET=lstAnexos
// or the ddlDocumentos name.
std::string popup_html(const PopupPage& page) {
  std::string html =
      "<!DOCTYPE html>\n<html><head><title>CITIUS - Documentos do Acto</title></head><body>\n"
      "<form method=\"post\" action=\"./DocHistoricoPopup.aspx?w=PopW1\" id=\"form1\">\n"
      "<input type=\"hidden\" name=\"__LASTFOCUS\" id=\"__LASTFOCUS\" value=\"\" />\n" +
      hidden_inputs(page.hidden);
  // The attachment list is written only when options were given; attachments_only_popup relies on
  // this to give a page with no document select.
  if (!page.attachments.empty()) {
    html +=
        "<select name=\"lstAnexos\" id=\"lstAnexos\" size=\"4\" "
        "onchange=\"javascript:setTimeout('__doPostBack(\\'lstAnexos\\',\\'\\')', 0)\">\n";
    for (const std::string& option : page.attachments) html += option + "\n";
    html += "</select>\n";
  }
  // The document select and the document frame both sit inside the act panel, after the attachment
  // list.
  html += "<div id=\"ucActoView_pnlActo\">\n";
  if (!page.documents.empty()) {
    html +=
        "<select name=\"ucActoView$ucDocumentosAto$ddlDocumentos\" "
        "id=\"ucActoView_ucDocumentosAto_ddlDocumentos\" onchange=\"javascript:setTimeout("
        "'__doPostBack(\\'ucActoView$ucDocumentosAto$ddlDocumentos\\',\\'\\')', 0)\">\n";
    for (const std::string& option : page.documents) html += option + "\n";
    html += "</select>\n";
  }
  // The frame's src carries the token that extract_acto_processual_w reads; each popup state shows
  // the token of the document currently selected.
  if (!page.document_token.empty()) {
    html += "<iframe id=\"ucActoView_frmDocumento\" src=\"ActoProcessual.aspx?w=" +
            page.document_token + "\" width=\"100%\" height=\"600\"></iframe>\n";
  }
  html += "</div>\n</form>\n</body></html>\n";
  return html;
}

// Path without query. requests_to filters on the path, so it counts both the first GET and every
// pager POST to h.aspx.
constexpr char kHistoryPath[] = "/habilus/myhabilus/h.aspx";
// The exact target the first GET asks for and the pager POSTs go to, with the identifiers 123 and
// 45 the walks are called with.
constexpr char kHistoryTarget[] = "/habilus/myhabilus/h.aspx?ID=123&UNO=45";
// Path used to collect the popup's own requests, its GET and every postback.
constexpr char kPopupPath[] = "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx";
// The popup target download_attachments opens for the popup token "PopW1" that download() passes.
constexpr char kPopupTarget[] =
    "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=PopW1";
// Every document of a movement is fetched from here with its token as w; acto_target builds each
// address.
constexpr char kActoPath[] = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx";

// Address of one document. The token is appended as given, so "Tok%2BUnico" must be requested with
// its escape intact.
std::string acto_target(const std::string& token) {
  return std::string(kActoPath) + "?w=" + token;
}

// PDF-looking bytes, including bytes that are not UTF-8, so any re-encoding would show.
std::string pdf_bytes(const std::string& tag) {
  // The tag goes into the body, so each document's bytes differ and expect_saved can tell which
  // token ended up in which file.
  return "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj << /Title (" + tag + ") >> endobj\n%%EOF\n";
}

// Status stays at the Reply default; the empty-body case expects the message "HTTP 200 (0 bytes)".
// The PDF content type does not make a reply a document: HTML served this way is still refused.
Reply pdf_reply_with(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  reply.content_type = "application/pdf";
  return reply;
}

Reply pdf_reply(const std::string& tag) {
  return pdf_reply_with(pdf_bytes(tag));
}

// A request the portal never answers; the client's bounded wait ends it.
Reply hanging_reply() {
  // With hang set the portal never answers, so the request ends only when the client's bounded
  // wait runs out, as a Network error.
  Reply reply;
  reply.hang = true;
  return reply;
}

// A popup without selects that links one document directly (or none, for an empty token).
PopupPage direct_link_popup(std::string token) {
  // A view state is set but no selects, so the download has nothing to post back and fetches at
  // most the one linked document.
  PopupPage page;
  page.hidden.viewstate = "/wEPDw+1==";
  page.document_token = std::move(token);
  return page;
}

// Attachment options only; the popup select tests read it with both selectors and expect the
// document one to find nothing.
PopupPage attachments_only_popup(std::vector<std::string> options) {
  PopupPage page;
  page.attachments = std::move(options);
  return page;
}

// Ten seconds by default. Tests that expect a hang pass 1500 ms so the bounded wait ends them
// quickly.
std::unique_ptr<citius::CitiusClient> make_client(
    const FakePortal& portal, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto client = citius::CitiusClient::create(portal.client_settings(timeout));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// References in the order the walk returned them, repeats kept; the tests compare whole sequences.
std::vector<std::string> references(const std::vector<HistoricoRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.reference);
  return out;
}

// Bodies of one method in the order the portal recorded them, so a test checks both how many
// postbacks were sent and what each one carried.
std::vector<std::string> bodies(const std::vector<testing_support::RecordedRequest>& requests,
                                const std::string& method) {
  std::vector<std::string> out;
  for (const auto& request : requests) {
    if (request.method == method) out.push_back(request.body);
  }
  return out;
}

// Read in binary mode so every byte, the non-UTF-8 ones included, is compared as written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives an empty set when the folder does not exist, so tests can assert that a failed download
// did not even create it.
std::set<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.insert(entry.path());
  return out;
}

// Checks one saved document: its record and the file it names.
void expect_saved(const citius::DownloadedAttachment& saved, const std::filesystem::path& dir,
                  const std::string& reference, std::uint32_t ordinal, const std::string& name,
                  const std::string& tag) {
  // Several checks share this helper, so the trace names the document that failed.
  SCOPED_TRACE(name);
  EXPECT_EQ(saved.name, name);
  EXPECT_EQ(saved.ordinal, ordinal);
  EXPECT_EQ(saved.path.parent_path(), dir);
  // The saved file must be named citius-<reference>-<ordinal>-<six letters or digits>.pdf;
  // regex_match needs the whole name to fit, e.g. citius-1005-2-aB3dE9.pdf.
  const std::regex form("citius-" + reference + "-" + std::to_string(ordinal) +
                        "-[A-Za-z0-9]{6}\\.pdf");
  EXPECT_TRUE(std::regex_match(saved.path.filename().string(), form)) << saved.path;
  // The file must hold exactly the bytes served for that tag, so saving neither re-encodes nor
  // truncates.
  EXPECT_EQ(read_file(saved.path), pdf_bytes(tag));
}

// ---------------------------------------------------------------------------------------------
// Reading a history page.

TEST(HistoricoPage, ReadsMovementsAndSkipsRowsThatDoNotFit) {
  // Rows that must be skipped: a repeated header in any letter case, references with a space, a
  // letter or non-ASCII digits, and a row with no act cell (1004). Kept rows show the other rules:
  // " 1003 " is trimmed, "sem data" gives no date, a doc link is found in any onclick of the cell,
  // "01-02-2024" reads day first, and a cell holding only no-break spaces is absent.
  HistoryPage page;
  page.rows = {
      "<tr><td>DATA</td><td>1</td><td></td><td>header again, any letter case</td></tr>",
      movement("15/03/2024", "1005", "Notificação" + std::string(kNbsp) + " por   via electrónica",
               "AbC9-x"),
      "<tr><td>14/03/2024</td><td>12 345</td><td></td><td>reference with a space</td></tr>",
      "<tr><td>14/03/2024</td><td>A123</td><td></td><td>reference with a letter</td></tr>",
      "<tr><td>14/03/2024</td><td>\u0661\u0662</td><td></td><td>non-ASCII digits</td></tr>",
      "<tr><td>14/03/2024</td><td>1004</td><td></td></tr>",
      "<tr><td>sem data</td><td> 1003 </td><td><span onclick=\"abrir('DocHistoricoPopup.aspx?w="
      "Zz9')\">ver</span></td><td>Conclusão</td></tr>",
      "<tr><td>01-02-2024</td><td>1002</td><td></td><td>Requerimento</td><td>" +
          std::string(kNbsp) + "  " + std::string(kNbsp) + "</td><td><b>Rui</b> Costa</td></tr>",
  };
  // Parses the whole HTML string of one page, without any portal or client.
  const auto read = citius::parse_historico_page(history_html(page));

  // Only the three well-formed movements remain, in page order.
  ASSERT_EQ(references(read.rows), (std::vector<std::string>{"1005", "1003", "1002"}));
  // The no-break space and the run of spaces in the act collapse to one space, and "15/03/2024"
  // becomes an ISO instant at midnight UTC.
  EXPECT_EQ(read.rows[0],
            (HistoricoRow{"1005", "Notificação por via electrónica", "2024-03-15T00:00:00.000Z",
                          "Mandatário", "Ana Sofia Marques", "Advogado", "AbC9-x"}));
  // The row without a date still keeps its act and the doc link taken from the span's onclick; its
  // three optional cells are absent because the row has none.
  EXPECT_EQ(read.rows[1], (HistoricoRow{"1003", "Conclusão", std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, "Zz9"}));
  // The destination cell of no-break spaces becomes absent, and "<b>Rui</b> Costa" reads as its
  // joined text.
  EXPECT_EQ(read.rows[2], (HistoricoRow{"1002", "Requerimento", "2024-02-01T00:00:00.000Z",
                                        std::nullopt, "Rui Costa", std::nullopt, std::nullopt}));
  // No next button and no mention of it anywhere, so this is the last page.
  EXPECT_FALSE(read.has_next_page);
}

// The button by exact name or id means another page. A mention elsewhere, as in a script, counts
// only when the label "Página N / M" has N below M. The label is read across elements, with white
// space that includes no-break and ideographic spaces but not U+180E, ASCII digits only, and a
// letter or a missing space after the word failing the label. Non-ASCII digits and numbers too
// large read as 0, so "0 / 5" still means more pages.
TEST(HistoricoPage, NextPageTest) {
  struct Case {
    const char* name;
    std::string pager;  // markup inside the pager area
    bool expected;
  };
  // Mentions the button only inside script text, so these cases turn on the page label.
  const std::string script = "<script>var seguinte = 'btnPSeguinte';</script>";
  const Case cases[] = {
      {"no mention of the button", "<span>Página 2 / 5</span>", false},
      {"input named btnPSeguinte", "<input type=\"image\" name=\"btnPSeguinte\" />Página 5 / 5",
       true},
      {"element with the id", "<a id=\"btnPSeguinte\" href=\"#\">&gt;</a>", true},
      {"script mention, page 2 of 5", script + "<span>Página 2 / 5</span>", true},
      {"script mention, last page", script + "<span>Página 5 / 5</span>", false},
      {"script mention, no spaces around the slash", script + "Página 2/5", true},
      {"script mention, no-break spaces", script + "Página\u00A02\u00A0/\u00A05", true},
      {"script mention, text split over elements", script + "<b>Página</b> <i>3</i> / <i>4</i>",
       true},
      {"script mention, letter for the page", script + "Página x / 5", false},
      {"script mention, no space after the word", script + "Página2 / 5", false},
      {"script mention, non-ASCII digits read as 0", script + "Página \u0662 / \u0665", false},
      {"script mention, U+180E is not white space", script + "Página\u180E2 / 5", false},
      {"script mention, ideographic space is", script + "Página\u30002\u3000/\u30005", true},
      {"script mention, page number too large reads as 0", script + "Página 99999999999 / 5", true},
      {"script mention, no page label", script, false},
      {"wrong letter case of the button", "<input name=\"btnpseguinte\" />Página 1 / 5", false},
  };
  // Each case gets one movement, so has_next_page is read from a page that does hold movements.
  for (const Case& c : cases) {
    HistoryPage page;
    page.rows = {movement("15/03/2024", "1005", "Citação")};
    page.page_label = c.pager;
    // The case's markup is the page label, so it sits inside the pager area without the real next
    // button.
    EXPECT_EQ(citius::parse_historico_page(history_html(page)).has_next_page, c.expected) << c.name;
  }
}

// Trimming removes Unicode white space at both ends (no-break, tab, ideographic and em space) but
// keeps inner runs, as "a  b" shows. Nothing left after trimming gives an absent value, as absent
// input does.
TEST(HistoricoPage, NonemptyTrimsUnicodeWhiteSpace) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \u00A0\t\u3000", std::nullopt},
      {"\u00A0Juízo Central\u2003", "Juízo Central"},
      {"a  b", "a  b"},
  };
  for (const Case& c : cases) EXPECT_EQ(citius::nonempty(c.in), c.out) << c.in.value_or("<none>");
}

// ---------------------------------------------------------------------------------------------
// Walking the history through the portal.

// Three history pages: 1010-1008, 1007-1005, 1004-1003. The second page lacks the pager
// inputs, so its postback uses the defaults.
std::vector<std::string> three_history_pages() {
  // The first page has pager inputs and a next button, so its postback sends its own field values.
  HistoryPage first;
  first.hidden = {"/wEPDwUKLTE+p1==", "8D0E13E6", "/wEWBQL+v1"};
  first.rows = {movement("15/03/2024", "1010", "Notificação", "W1010"),
                movement("14/03/2024", "1009", "Requerimento"),
                movement("13/03/2024", "1008", "Conclusão")};
  // pindex 0 of pcount 3, with lid and fid set to its last and first reference (1008 and 1010).
  first.pager_inputs = pager_inputs("0", "3", "1008", "1010");
  first.next_button = true;
  first.page_label = "Página 1 / 3";

  // Without pager inputs, so the walk must post the defaults shown in kSecondPagePostback.
  HistoryPage second;
  second.hidden = {"/wEPDwUKLTE+p2==", "8D0E13E6", "/wEWBQL+v2"};
  second.rows = {movement("12/03/2024", "1007", "Despacho"),
                 movement("11/03/2024", "1006", "Citação"),
                 movement("10/03/2024", "1005", "Petição")};
  second.next_button = true;
  second.page_label = "Página 2 / 3";

  // The third page has no next button, so the walk ends there after two postbacks.
  HistoryPage third;
  third.hidden = {"/wEPDwUKLTE+p3==", "8D0E13E6", "/wEWBQL+v3"};
  third.rows = {movement("09/03/2024", "1004", "Distribuição"),
                movement("08/03/2024", "1003", "Autuação")};
  third.pager_inputs = pager_inputs("2", "3", "1003", "1004");
  third.page_label = "Página 3 / 3";
  return {history_html(first), history_html(second), history_html(third)};
}

// Form-urlencoded: '/' becomes %2F, '+' becomes %2B and '=' becomes %3D. The hidden fields come
// first, then the page's pager inputs, then the click coordinates of the next image button.
constexpr char kFirstPagePostback[] =
    "__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=%2FwEPDwUKLTE%2Bp1%3D%3D"
    "&__VIEWSTATEGENERATOR=8D0E13E6&__EVENTVALIDATION=%2FwEWBQL%2Bv1&DrpPager=20&txtLID=1008"
    "&txtFID=1010&pindex=0&pcount=3&btnPSeguinte.x=5&btnPSeguinte.y=6";
// Same layout with page 2's form state, but with the pager fields as defaults, since page 2 has no
// pager inputs.
constexpr char kSecondPagePostback[] =
    "__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=%2FwEPDwUKLTE%2Bp2%3D%3D"
    "&__VIEWSTATEGENERATOR=8D0E13E6&__EVENTVALIDATION=%2FwEWBQL%2Bv2&DrpPager=20&txtLID="
    "&txtFID=&pindex=0&pcount=20&btnPSeguinte.x=5&btnPSeguinte.y=6";

// The walk returns the movements newer than the first known reference and never that reference
// itself. A hit on page 1 sends no postback, a hit on page 2 sends one, and nothing known walks
// all three pages with two postbacks. Exactly one GET is made each time.
TEST(HistoricoWalk, StopsAtTheFirstKnownMovementAndPostsThePager) {
  struct Case {
    const char* name;
    std::set<std::string> known;
    std::vector<std::string> expected;
    std::vector<std::string> postbacks;
  };
  // In the first case 1006 is the first known reference met on page 2; 1003 is also known but the
  // walk never reaches it.
  const Case cases[] = {
      {"known movement on page 2",
       {"1006", "1003"},
       {"1010", "1009", "1008", "1007"},
       {kFirstPagePostback}},
      {"known movement on page 1", {"1009"}, {"1010"}, {}},
      {"nothing known walks every page",
       {},
       {"1010", "1009", "1008", "1007", "1006", "1005", "1004", "1003"},
       {kFirstPagePostback, kSecondPagePostback}},
      {"known references compare byte for byte",
       {" 1006", "1006 ", "01006"},
       {"1010", "1009", "1008", "1007", "1006", "1005", "1004", "1003"},
       {kFirstPagePostback, kSecondPagePostback}},
  };
  // The same three pages for every case; a fresh portal per case restarts its sequence of replies.
  const auto pages = three_history_pages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    portal.on("GET", kHistoryTarget, Reply::html(pages[0]));
    // POSTs are answered in turn, pages 2 then 3; the walk stops before asking for more.
    portal.on_sequence("POST", kHistoryTarget, {Reply::html(pages[1]), Reply::html(pages[2])});
    auto client = make_client(portal);

    auto rows = citius::walk_historico(*client, "123", "45", c.known);

    ASSERT_TRUE(rows.has_value()) << rows.error().debug();
    EXPECT_EQ(references(*rows), c.expected);
    // Both the number and the exact bytes of the postbacks are checked, so the pager fields and
    // their order matter.
    EXPECT_EQ(bodies(portal.requests_to(kHistoryPath), "POST"), c.postbacks);
    EXPECT_EQ(bodies(portal.requests_to(kHistoryPath), "GET").size(), 1u);
  }
}

// One notification sent to many parties is one movement with a row per destination, all with
// its reference; a page can hold nothing else and the movement runs on into the next page.
TEST(HistoricoWalk, AMovementThatRunsAcrossAPageBreakIsWalkedThrough) {
  // Rows of one movement, reference 1000, each with its own destination, so a page can be full of
  // a single movement.
  const auto notification_rows = [](int from, int count) {
    std::vector<std::string> rows;
    for (int i = from; i < from + count; ++i) {
      rows.push_back(
          "<tr><td>20/03/2024</td><td>1000</td><td></td><td>Notificação</td>"
          "<td>Destinatário " +
          std::to_string(i) + "</td></tr>\n");
    }
    return rows;
  };
  // Builds the three pages with or without pager inputs, so the walk is tested both when it has
  // positions to compare and when it has none.
  const auto pages = [&](bool with_pager_inputs) {
    HistoryPage first;
    first.hidden = {"/wEPDwUKLTE+p1==", "8D0E13E6", "/wEWBQL+v1"};
    first.rows = notification_rows(1, 20);
    first.next_button = true;
    first.page_label = "Página 1 / 3";

    HistoryPage second;
    second.hidden = {"/wEPDwUKLTE+p2==", "8D0E13E6", "/wEWBQL+v2"};
    second.rows = notification_rows(21, 5);
    second.rows.push_back(movement("19/03/2024", "999", "Despacho"));
    second.rows.push_back(movement("18/03/2024", "998", "Conclusão"));
    second.next_button = true;
    second.page_label = "Página 2 / 3";

    HistoryPage third;
    third.hidden = {"/wEPDwUKLTE+p3==", "8D0E13E6", "/wEWBQL+v3"};
    third.rows = {movement("17/03/2024", "997", "Citação")};
    third.page_label = "Página 3 / 3";
    if (with_pager_inputs) {
      // As in the other walk tests, lid is the page's last reference and fid its first: page 2
      // ends at 998 and begins at 1000.
      first.pager_inputs = pager_inputs("0", "3", "1000", "1000");
      second.pager_inputs = pager_inputs("1", "3", "998", "1000");
      third.pager_inputs = pager_inputs("2", "3", "997", "997");
    }
    return std::vector<std::string>{history_html(first), history_html(second), history_html(third)};
  };
  // Every reference the full walk should give: 25 rows of 1000 (20 on page 1, 5 on page 2), then
  // 999, 998 and 997.
  const std::vector<std::string> every_row = [] {
    std::vector<std::string> out(25, "1000");
    out.insert(out.end(), {"999", "998", "997"});
    return out;
  }();
  struct Case {
    const char* name;
    bool with_pager_inputs;
    std::set<std::string> known;
    std::vector<std::string> expected;
    std::size_t postbacks;
  };
  // In the last case 998 on page 2 stops the walk before it, so the result is the 25 rows of 1000
  // plus 999 and no third page is asked for.
  const Case cases[] = {
      {"pager inputs, nothing known", true, {}, every_row, 2},
      {"no pager inputs, nothing known", false, {}, every_row, 2},
      {"a later known reference still stops the walk",
       true,
       {"998"},
       std::vector<std::string>(every_row.begin(), every_row.begin() + 26),
       1},
  };
  // Page 2 starts with the same reference that fills page 1, and the walk must not take that as a
  // pager going nowhere.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto served = pages(c.with_pager_inputs);
    FakePortal portal;
    portal.on("GET", kHistoryTarget, Reply::html(served[0]));
    portal.on_sequence("POST", kHistoryTarget, {Reply::html(served[1]), Reply::html(served[2])});
    auto client = make_client(portal);

    auto rows = citius::walk_historico(*client, "123", "45", c.known);

    ASSERT_TRUE(rows.has_value()) << rows.error().debug();
    EXPECT_EQ(references(*rows), c.expected);
    // Checked before indexing row 24 so a short result fails here instead of reading past the end.
    ASSERT_GE(rows->size(), 25u);
    // Row 24 is the 25th row, the fifth of page 2, so page 2's rows follow page 1's in order with
    // no merging by reference.
    EXPECT_EQ((*rows)[24].destination, "Destinatário 25");
    EXPECT_EQ(bodies(portal.requests_to(kHistoryPath), "POST").size(), c.postbacks);
  }
}

// A NUL byte inside a reference cell is dropped as an HTML5 parser drops it from text, so
// the movement stays readable; inside the document link it is kept apart as U+FFFD.
TEST(HistoricoWalk, ANulByteInAReferenceCellLeavesTheMovementReadable) {
  // The literals are split after \0 so that "34" is not read as part of an octal escape; the
  // length 5 keeps the embedded NUL.
  HistoryPage page;
  page.rows = {movement("15/03/2024",
                        std::string("12\0"
                                    "34",
                                    5),
                        std::string("Notifica") + '\0' + "ção", std::string("Ab\0c", 4)),
               movement("14/03/2024", "1233", "Despacho")};
  // A single page with no next button, so the walk makes one GET only.
  FakePortal portal;
  portal.on("GET", kHistoryTarget, Reply::html(history_html(page)));
  auto client = make_client(portal);

  auto rows = citius::walk_historico(*client, "123", "45", {});

  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  // The NUL is dropped from the reference cell, giving 1234, and the next row is still read.
  ASSERT_EQ(references(*rows), (std::vector<std::string>{"1234", "1233"}));
  EXPECT_EQ((*rows)[0].name, "Notificação");
  // The link keeps a replacement character in the NUL's place; the literal is split so 'c' is not
  // read as part of the \xBD escape.
  EXPECT_EQ((*rows)[0].doc_link,
            "Ab\xEF\xBF\xBD"
            "c");
}

// Every byte other than letters and digits is percent-encoded, including '-', '.', '_' and '~',
// with a space as %20 and a plus as %2B. Non-ASCII characters go as their UTF-8 bytes in
// upper-case hex: "Séc+1" becomes S%C3%A9c%2B1.
TEST(HistoricoWalk, EncodesTheCaseIdentifiersInTheAddress) {
  FakePortal portal;
  const std::string target =
      std::string(kHistoryPath) + "?ID=12%2034%2F5%2Da%2Eb%5Fc%7E&UNO=S%C3%A9c%2B1";
  // Serves the third page, which has no next button, so the one GET to the encoded address is the
  // only request.
  portal.on("GET", target, Reply::html(three_history_pages()[2]));
  auto client = make_client(portal);

  auto rows = citius::walk_historico(*client, "12 34/5-a.b_c~", "Séc+1", {});

  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  EXPECT_EQ(references(*rows), (std::vector<std::string>{"1004", "1003"}));
  // One request only: the test also shows no second, differently encoded request was made.
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].target, target);
}

// A pager reply that is not the next history page (an expired session, the portal's error
// page, a server error) fails the walk: ending it there would report a partial history as
// complete, and the next sync would stop at its newest movement and never read the rest.
TEST(HistoricoWalk, APagerReplyThatIsNoHistoryPageFailsTheWalk) {
  // A page that fails after the first page is served still fails the whole walk with a message
  // naming what came back and where. The error page's address in the message is where it was seen:
  // Erro.aspx after a redirect, the history address when served there directly. A server error
  // fails even when its body is a real history page.
  const auto pages = three_history_pages();
  // "$ORIGIN" is replaced at check time, because each case makes its own portal with its own
  // origin.
  const std::string history_url = std::string("$ORIGIN") + kHistoryTarget;
  const std::string erro_url = "$ORIGIN/habilus/Erro.aspx";
  struct Case {
    const char* name;
    std::size_t failing_page;  // 2 or 3
    Reply reply;
    CitiusErrorCode code;
    std::string message;  // "$ORIGIN" stands for the portal's origin
  };
  const Case cases[] = {
      {"server error on page 2", 2, Reply::html(pages[1], 500), CitiusErrorCode::UnexpectedResponse,
       "h.aspx next page returned HTTP 500 at " + history_url},
      {"server error on page 3", 3, Reply::html("<html>Server Error</html>", 503),
       CitiusErrorCode::UnexpectedResponse, "h.aspx next page returned HTTP 503 at " + history_url},
      {"sign-in page on page 2", 2, Reply::redirect(std::string(citius::kLoginPath)),
       CitiusErrorCode::InvalidCredentials,
       "h.aspx next page returned the sign-in page: the portal session has ended"},
      {"sign-in page on page 3", 3, Reply::html(testing_support::login_page_html()),
       CitiusErrorCode::InvalidCredentials,
       "h.aspx next page returned the sign-in page: the portal session has ended"},
      {"error page on page 2", 2, Reply::redirect("/habilus/Erro.aspx"),
       CitiusErrorCode::UnexpectedResponse,
       "h.aspx next page returned the portal's error page at " + erro_url},
      {"error page on page 3", 3, Reply::html(erro_page_html()),
       CitiusErrorCode::UnexpectedResponse,
       "h.aspx next page returned the portal's error page at " + history_url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    portal.on("GET", kHistoryTarget, Reply::html(pages[0]));
    // With failing_page 3 the first POST gets the real page 2 and the second gets the fault; with
    // 2 the fault answers the first POST.
    std::vector<Reply> pager = {Reply::html(pages[1]), c.reply};
    if (c.failing_page == 2) pager = {c.reply};
    portal.on_sequence("POST", kHistoryTarget, pager);
    // The sign-in and error pages are served so that redirects to them land on real pages the
    // client can recognize.
    portal.on("GET", std::string(citius::kLoginPath),
              Reply::html(testing_support::login_page_html()));
    portal.on("GET", "/habilus/Erro.aspx", Reply::html(erro_page_html()));
    auto client = make_client(portal);

    auto rows = citius::walk_historico(*client, "123", "45", {});

    // On an unexpected success this prints the references the walk returned.
    ASSERT_FALSE(rows.has_value()) << testing::PrintToString(references(*rows));
    std::string message = c.message;
    // Messages hold at most one placeholder; 7 is the length of "$ORIGIN".
    if (auto at = message.find("$ORIGIN"); at != std::string::npos) {
      message.replace(at, 7, portal.origin());
    }
    EXPECT_EQ(rows.error(), (citius::CitiusError{c.code, message}));
    // The walk posts no further once a pager reply fails: one postback for page 2, two for page 3.
    EXPECT_EQ(bodies(portal.requests_to(kHistoryPath), "POST").size(), c.failing_page - 1);
  }
}

// A first GET answered by the sign-in or error page fails before any postback. The message drops
// "next page" because the first page was the one asked for.
TEST(HistoricoWalk, AFirstPageThatIsNoHistoryPageFailsTheWalk) {
  struct Case {
    const char* name;
    Reply reply;
    CitiusErrorCode code;
    std::string message;  // "$ORIGIN" stands for the portal's origin
  };
  const Case cases[] = {
      {"sign-in page", Reply::redirect(std::string(citius::kLoginPath)),
       CitiusErrorCode::InvalidCredentials,
       "h.aspx returned the sign-in page: the portal session has ended"},
      {"error page", Reply::redirect("/habilus/Erro.aspx"), CitiusErrorCode::UnexpectedResponse,
       "h.aspx returned the portal's error page at $ORIGIN/habilus/Erro.aspx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    portal.on("GET", kHistoryTarget, c.reply);
    portal.on("GET", std::string(citius::kLoginPath),
              Reply::html(testing_support::login_page_html()));
    portal.on("GET", "/habilus/Erro.aspx", Reply::html(erro_page_html()));
    auto client = make_client(portal);

    auto rows = citius::walk_historico(*client, "123", "45", {});

    ASSERT_FALSE(rows.has_value());
    std::string message = c.message;
    if (auto at = message.find("$ORIGIN"); at != std::string::npos) {
      message.replace(at, 7, portal.origin());
    }
    EXPECT_EQ(rows.error(), (citius::CitiusError{c.code, message}));
    EXPECT_TRUE(bodies(portal.requests_to(kHistoryPath), "POST").empty());
  }
}

// One client serves both checks. Its 1500 ms wait bounds the hanging postback, so that part ends
// within the wait, with a Network error.
TEST(HistoricoWalk, Failures) {
  const auto pages = three_history_pages();
  FakePortal portal;
  auto client = make_client(portal, std::chrono::milliseconds(1500));

  // A first page with a bad status.
  portal.on("GET", kHistoryTarget, Reply::html("<html>Server Error</html>", 500));
  auto rows = citius::walk_historico(*client, "123", "45", {});
  ASSERT_FALSE(rows.has_value());
  // A bad status on the first page names h.aspx and the full address asked for.
  EXPECT_EQ(rows.error(), (citius::CitiusError{
                              CitiusErrorCode::UnexpectedResponse,
                              "h.aspx returned HTTP 500 at " + portal.origin() + kHistoryTarget}));

  // A pager postback that never gets an answer: the rows already read go with the failure.
  portal.on("GET", kHistoryTarget, Reply::html(pages[0]));
  portal.on("POST", kHistoryTarget, hanging_reply());
  rows = citius::walk_historico(*client, "123", "45", {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().code, CitiusErrorCode::Network);
}

// The walk stops with "did not move past page N" once a reply repeats the page just read: the same
// movements and no position (pager index or label) that moved on. N counts the pages read in this
// walk, and requests counts the GET and every POST. A pager that always offers more ends at the
// page bound.
TEST(HistoricoWalk, GivesUpOnAPagerThatMakesNoProgress) {
  const auto pages = three_history_pages();
  // Page N of a pager that never reaches its last page: new movements every time.
  int pages_served = 1;
  // Each page carries two references below the page before (899998 and 899997 for page 1) and a
  // label n / n+1, so every page offers a next one.
  const auto endless_page = [](int n) {
    HistoryPage page;
    page.hidden = {"/wEPDwUKLTE+p" + std::to_string(n) + "==", "8D0E13E6", "/wEWBQL+v1"};
    page.rows = {movement("01/01/2020", std::to_string(900000 - 2 * n), "Acto"),
                 movement("01/01/2020", std::to_string(900000 - 2 * n - 1), "Acto")};
    page.next_button = true;
    page.page_label = "Página " + std::to_string(n) + " / " + std::to_string(n + 1);
    return history_html(page);
  };
  struct Case {
    const char* name;
    std::string first_page;
    testing_support::Handler pager;
    std::string message;
    std::size_t requests;
  };
  // Page 1's markup with another view state: the form state changed, the movements did not.
  std::string first_again_other_state = pages[0];
  first_again_other_state.replace(first_again_other_state.find("LTE+p1"), 6, "LTE+p9");
  // The first page's movements with neither a pager index nor a page number.
  HistoryPage bare_first;
  bare_first.hidden = {"/wEPDwUKLTE+p1==", "8D0E13E6", "/wEWBQL+v1"};
  bare_first.rows = {movement("01/01/2020", "700", "Acto")};
  bare_first.next_button = true;
  HistoryPage bare_again = bare_first;
  bare_again.hidden.viewstate = "/wEPDwUKLTE+p2==";
  // New movements and form state, but the pager says it still shows the first page: read on,
  // and stuck only once that page comes back.
  HistoryPage same_index;
  same_index.hidden = {"/wEPDwUKLTE+p7==", "8D0E13E6", "/wEWBQL+v7"};
  same_index.rows = {movement("01/01/2020", "700", "Acto")};
  same_index.pager_inputs = pager_inputs("0", "3", "700", "700");
  same_index.next_button = true;
  // Next page is known here only from the script mention and the label 1 / 3; same_label keeps
  // that label with movement 700.
  HistoryPage same_label = same_index;
  same_label.pager_inputs.clear();
  same_label.next_button = false;
  same_label.page_label = "<script>var b = 'btnPSeguinte';</script>Página 1 / 3";
  // Page 1 by label with movement 701, so the first reply (700) is new even though the label did
  // not move.
  HistoryPage first_by_label = same_label;
  first_by_label.hidden.viewstate = "/wEPDwUKLTE+p6==";
  first_by_label.rows = {movement("02/01/2020", "701", "Acto")};
  // Pages 1 and 2, then page 1 again and again: the pager falling back is read on, and stuck
  // once page 1 comes back after itself.
  int circle_served = 0;
  const Case cases[] = {
      {"the same page again", pages[0], [&](const auto&) { return Reply::html(pages[0]); },
       "h.aspx pager did not move past page 1", 2},
      {"the same movements with new form state", pages[0],
       [&](const auto&) { return Reply::html(first_again_other_state); },
       "h.aspx pager did not move past page 1", 2},
      {"the same movements with no position at all", history_html(bare_first),
       [&](const auto&) { return Reply::html(history_html(bare_again)); },
       "h.aspx pager did not move past page 1", 2},
      {"new movements on the same pager index, then those again", pages[0],
       [&](const auto&) { return Reply::html(history_html(same_index)); },
       "h.aspx pager did not move past page 2", 3},
      {"new movements under the same page label, then those again", history_html(first_by_label),
       [&](const auto&) { return Reply::html(history_html(same_label)); },
       "h.aspx pager did not move past page 2", 3},
      {"an earlier page coming back, then again", endless_page(1),
       [&](const auto&) {
         // Pre-increment, so the first call sees 1.
         return Reply::html(++circle_served == 1 ? endless_page(2) : endless_page(1));
       },
       "h.aspx pager did not move past page 3", 4},
      {"a next page forever", endless_page(1),
       [&](const auto&) { return Reply::html(endless_page(++pages_served)); },
       "h.aspx pager offered more than 500 pages", citius::kMaxHistoricoPages},
  };
  // A fresh portal per case, so each handler starts from the state the case set up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    portal.on("GET", kHistoryTarget, Reply::html(c.first_page));
    // A handler builds each reply when a postback comes, so the same route can answer differently
    // every time.
    portal.on("POST", kHistoryTarget, c.pager);
    auto client = make_client(portal);

    auto rows = citius::walk_historico(*client, "123", "45", {});

    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), (citius::CitiusError{CitiusErrorCode::UnexpectedResponse, c.message}));
    // Counted by path, so the first GET is included: 2 means one postback was read before the walk
    // gave up.
    EXPECT_EQ(portal.requests_to(kHistoryPath).size(), c.requests);
  }
}

// A pager is stuck only when the page before comes back: the same movements and no position
// signal that moved on. A portal paging by "txtLID" with a "pindex" that never moves is a long
// history, and so is one movement whose rows (one per destination) fill a page and run on.
TEST(HistoricoWalk, AStuckPagerIsToldFromALongHistoryByItsMovements) {
  using testing_support::HistoryPager;
  using testing_support::WorldMovement;
  // One movement with a distinct reference. The destination defaults, so every act row looks alike
  // apart from its reference.
  const auto act = [](std::string reference, std::string destination = "Tribunal") {
    return WorldMovement{"10/03/2024", std::move(reference), "Despacho", std::move(destination), "",
                         "",           std::nullopt};
  };
  // Rows of one movement (reference 1000) that differ only by destination, as in the page-break
  // walk test.
  const auto notification_rows = [](int from, int count) {
    std::vector<WorldMovement> rows;
    for (int i = from; i < from + count; ++i) {
      rows.push_back({"20/03/2024", "1000", "Notificação", "Destinatário " + std::to_string(i), "",
                      "", std::nullopt});
    }
    return rows;
  };
  // Three pages of new movements: 1010-1009, 1008-1007, 1006.
  const std::vector<std::vector<WorldMovement>> three_pages = {
      {act("1010"), act("1009")}, {act("1008"), act("1007")}, {act("1006")}};
  // Page 1 is 20 rows of movement 1000, and page 2 holds five more of its rows before 999; page 3
  // holds 998.
  std::vector<std::vector<WorldMovement>> page_break = {
      notification_rows(1, 20), notification_rows(21, 5), {act("998")}};
  page_break[1].push_back(act("999"));
  // 25 rows of 1000, then 999 and 998.
  const std::vector<std::string> page_break_references = [] {
    std::vector<std::string> out(25, "1000");
    out.insert(out.end(), {"999", "998"});
    return out;
  }();
  struct Case {
    const char* name;
    std::vector<std::vector<WorldMovement>> pages;
    HistoryPager pager;
    bool stuck;
    std::vector<std::string> expected;  // the walk's references; empty when it fails
    std::size_t postbacks;
  };
  // The case names give how each HistoryPager mode moves the pager index. With stuck set the world
  // serves page 1 again on the first postback, and the walk must fail after that one postback.
  const Case cases[] = {
      {"a pager index that stays, new movements on each page",
       three_pages,
       HistoryPager::LastId,
       false,
       {"1010", "1009", "1008", "1007", "1006"},
       2},
      {"a pager index that counts the pages",
       three_pages,
       HistoryPager::PageIndex,
       false,
       {"1010", "1009", "1008", "1007", "1006"},
       2},
      {"20 rows of one movement across a page break, a pager index that stays", page_break,
       HistoryPager::LastId, false, page_break_references, 2},
      {"20 rows of one movement across a page break, a pager index that counts", page_break,
       HistoryPager::PageIndex, false, page_break_references, 2},
      {"the first page again, a pager index that stays",
       three_pages,
       HistoryPager::LastId,
       true,
       {},
       1},
      {"the first page again, a pager index that counts",
       three_pages,
       HistoryPager::PageIndex,
       true,
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-court, one-section world holding case P1 in section S1, served by serve_world, which
    // the walk reaches with "P1" and "S1".
    testing_support::WorldCase world_case;
    world_case.id = "P1";
    world_case.history_pages = c.pages;
    world_case.history_pager = c.pager;
    world_case.history_pager_stuck = c.stuck;
    testing_support::World world;
    world.courts = {{"C1", "Comarca", {{"S1", "Secção", {world_case}}}}};
    FakePortal portal;
    testing_support::serve_world(portal, world);
    auto client = make_client(portal);

    auto rows = citius::walk_historico(*client, "P1", "S1", {});

    // An empty expected list marks a case where the walk must fail as stuck on page 1.
    if (c.expected.empty()) {
      ASSERT_FALSE(rows.has_value()) << testing::PrintToString(references(*rows));
      EXPECT_EQ(rows.error(), (citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                                   "h.aspx pager did not move past page 1"}));
    } else {
      ASSERT_TRUE(rows.has_value()) << rows.error().debug();
      EXPECT_EQ(references(*rows), c.expected);
    }
    // Two postbacks for three pages, or one when the first page comes back.
    EXPECT_EQ(bodies(portal.requests_to(kHistoryPath), "POST").size(), c.postbacks);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading the popup's selects.

TEST(PopupSelects, OptionsWithAValueInDocumentOrder) {
  // Options with no value or an empty value are left out. Values are kept as written, spaces
  // included, with entities decoded ("A&amp;2" gives "A&2"). Labels flatten inner markup and
  // collapse no-break spaces and runs of spaces. selected counts with or without a value.
  const std::string page = popup_html(
      attachments_only_popup({"<option value=\"\">(escolha)</option>", "<option>Sem valor</option>",
                              "<option selected=\"selected\" value=\" A1 \">  Requerimento&nbsp; "
                              "<b>inicial</b></option>",
                              "<option value=\"A&amp;2\" selected>Procuração&nbsp;forense</option>",
                              "<option value=\"A3\">Duplicado</option>"}));
  // Both kept options marked selected are reported selected; the reader does not keep only one.
  EXPECT_EQ(citius::parse_select_options(page, citius::kAttachmentOptionsSelector),
            (std::vector<SelectOption>{{" A1 ", "Requerimento inicial", true},
                                       {"A&2", "Procuração forense", true},
                                       {"A3", "Duplicado", false}}));
  // The page has no document select, so its selector finds no options.
  EXPECT_TRUE(citius::parse_select_options(page, citius::kDocumentOptionsSelector).empty());
  // A malformed selector gives no options instead of an error.
  EXPECT_TRUE(citius::parse_select_options(page, "option[").empty());
}

// A marked option with a value wins. Otherwise the first option with a non-empty value is used,
// even past a marked option that has none. A select is found by its name or its id. Another
// select's options never count.
TEST(PopupSelects, SelectedOptionValue) {
  struct Case {
    const char* name;
    std::string select;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"marked option",
       "<select name=\"lstAnexos\"><option value=\"A1\">a</option>"
       "<option value=\"A2\" selected=\"selected\">b</option></select>",
       "A2"},
      {"first option with a value when none is marked",
       "<select id=\"lstAnexos\"><option value=\"\">-</option><option value=\"A1\">a</option>"
       "<option value=\"A2\">b</option></select>",
       "A1"},
      {"a marked option without value falls back to the first with one",
       "<select name=\"lstAnexos\"><option selected>-</option><option value=\"A7\">a</option>"
       "</select>",
       "A7"},
      {"no option with a value", "<select name=\"lstAnexos\"><option>-</option></select>",
       std::nullopt},
      {"another select's options do not count",
       "<select name=\"outro\"><option value=\"X\" selected>x</option></select>", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case is parsed on its own inside a bare form; no portal is involved.
    const auto document = citius::html::Document::parse("<form>" + c.select + "</form>");
    EXPECT_EQ(citius::selected_option_value(document, "lstAnexos", "lstAnexos"), c.expected)
        << c.name;
  }
  const auto document = citius::html::Document::parse(
      "<select name=\"a\"><option value=\"1\" selected>1</option></select>");
  // The page does hold a select named a with a selected option, yet quote characters in the name
  // looked up give no value.
  EXPECT_EQ(citius::selected_option_value(document, "a\"'", "a"), std::nullopt);
}

// The token runs from after "ActoProcessual.aspx?w=" to a quote, an ampersand, a '>' or Unicode
// white space such as a no-break space or U+2028, but not U+180E. Percent escapes stay as written,
// the first occurrence wins, an empty token gives no value, and the file name is matched in its
// exact letter case.
TEST(PopupSelects, ActoProcessualToken) {
  struct Case {
    std::string page;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"<iframe src=\"ActoProcessual.aspx?w=Tk-9_z%2B\"></iframe>", "Tk-9_z%2B"},
      {"<a href='/x/ActoProcessual.aspx?w=abc&amp;t=1'>", "abc"},
      {"<a href=ActoProcessual.aspx?w=abc>ver</a>", "abc"},
      {"ActoProcessual.aspx?w=abc\u00A0def", "abc"},
      {"ActoProcessual.aspx?w=abc\u2028def", "abc"},
      {"ActoProcessual.aspx?w=abc\u180Edef", "abc\u180Edef"},
      {"first ActoProcessual.aspx?w=one then ActoProcessual.aspx?w=two", "one"},
      {"<a href=\"ActoProcessual.aspx?w=\">", std::nullopt},
      {"<a href=\"actoprocessual.aspx?w=abc\">", std::nullopt},
      {"<p>sem documento</p>", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citius::extract_acto_processual_w(c.page), c.expected) << c.page;
  }
}

// One document or none gives the attachment's name; one attachment with several documents gives
// the document's name; several of both join them with an em dash. The download tests' names follow
// this: "Requerimento — Petição inicial" and "Procuração forense".
TEST(PopupSelects, FlattenedAttachmentName) {
  struct Case {
    std::size_t attachments, documents;
    std::string expected;
  };
  const Case cases[] = {
      {1, 0, "Anexo"},
      {2, 1, "Anexo"},
      {1, 3, "Doc"},
      {2, 2, "Anexo \u2014 Doc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citius::flattened_attachment_name("Anexo", "Doc", c.attachments, c.documents),
              c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing documents.

TEST(PersistBytes, CreatesNewFilesInAFolderItMakes) {
  // persist_bytes creates the folder and its parent itself; dir does not exist before the first
  // call.
  TempDir temp;
  const auto dir = temp.path() / "cache" / "citius";
  const std::string bytes = pdf_bytes("x");
  // A byte view of the string, with no copy, as persist_bytes takes bytes.
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());

  auto first = citius::persist_bytes(span, "12345", 0, dir);
  // Same reference and ordinal twice: each call must create a new file instead of reusing or
  // overwriting the first.
  auto second = citius::persist_bytes(span, "12345", 0, dir);

  ASSERT_TRUE(first.has_value()) << first.error().debug();
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  // The random six-character part of the name is what keeps the two paths apart.
  EXPECT_NE(*first, *second);
  for (const auto& path : {*first, *second}) {
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("citius-12345-0-[A-Za-z0-9]{6}\\.pdf")));
    EXPECT_EQ(read_file(path), bytes);
    // The file must not be readable by others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
  }
  EXPECT_EQ(files_in(dir).size(), 2u);
}

// Only references of ASCII digits are accepted: empty, letters, path pieces, non-ASCII digits and
// spaces are refused with UnexpectedResponse before anything is written.
TEST(PersistBytes, RefusesReferencesThatAreNotNumbers) {
  TempDir temp;
  const std::uint8_t byte = 'x';
  for (const std::string reference : {"", "12a", "../1", "1/2", "..", "\u0661\u0662", "1 2"}) {
    auto saved = citius::persist_bytes({&byte, 1}, reference, 0, temp.path() / "citius");
    ASSERT_FALSE(saved.has_value()) << reference;
    EXPECT_EQ(saved.error().code, CitiusErrorCode::UnexpectedResponse);
  }
  // Checked on the temporary folder itself, so not even the citius folder was made.
  EXPECT_TRUE(files_in(temp.path()).empty());
}

TEST(PersistBytes, FolderThatCannotBeMade) {
  TempDir temp;
  // A regular file stands where the folder should be, so making citius/sub must fail.
  std::ofstream(temp.path() / "citius") << "a file where the folder should be";
  const std::uint8_t byte = 'x';
  auto saved = citius::persist_bytes({&byte, 1}, "1", 0, temp.path() / "citius" / "sub");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_TRUE(saved.error().message.starts_with("failed to create attachments dir: "))
      << saved.error().message;
}

// A folder that may be written but not listed (mode 0300) still takes new files. The save
// runs in a child process under an unprivileged user, since root may list any folder.
TEST(PersistBytes, AFolderThatCannotBeListedStillTakesNewFiles) {
  TempDir temp;
  const auto dir = temp.path() / "citius";
  std::filesystem::create_directories(dir);
  // As root the check must run as another user, since root may list any folder.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  // Others get only search on the temporary folder so the child can reach dir, and dir is handed
  // to kNobody so its 0300 mode applies to the child as owner.
  if (root) {
    std::filesystem::permissions(temp.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  }
  // Owner may write and enter but not list.
  ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 marks a failed drop of privileges, 1 a failed save and 0 success. std::_Exit
    // ends the child without unwinding, so the child never runs the TempDir destructor or the
    // test's teardown.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) std::_Exit(2);
    const std::uint8_t byte = 'x';
    auto saved = citius::persist_bytes({&byte, 1}, "9", 0, dir);
    std::_Exit(saved.has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // Listing is given back so the parent can check the folder and the TempDir can remove it.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  const auto files = files_in(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files.begin()->filename().string(),
                               std::regex("citius-9-0-[A-Za-z0-9]{6}\\.pdf")));
  // The one new file holds the single byte that was saved.
  EXPECT_EQ(read_file(*files.begin()), "x");
}

TEST(PersistBytes, AFailedWriteRemovesOnlyTheNewFile) {
  TempDir temp;
  const auto dir = temp.path() / "citius";
  std::filesystem::create_directories(dir);
  // A file already saved for reference 7, ordinal 0, which must survive the failed save.
  std::ofstream(dir / "citius-7-0-AAAAAA.pdf") << "kept";
  const std::string bytes(64 * 1024, 'p');

  // A file-size limit makes the write fail part-way, as a full disk would.
  rlimit old_limit{};
  // The old limit is kept so it can be restored right after the save.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // 1000 bytes, well below the 64 KiB to write, so the write fails part-way.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = citius::persist_bytes(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "7", 0, dir);
  // Restored before any ASSERT below, so a failed check cannot leave the limit on the rest of the
  // run.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_TRUE(saved.error().message.starts_with("failed to write temp file: "))
      << saved.error().message;
  // Only the older file remains, and its bytes are untouched.
  EXPECT_EQ(files_in(dir), (std::set<std::filesystem::path>{dir / "citius-7-0-AAAAAA.pdf"}));
  EXPECT_EQ(read_file(dir / "citius-7-0-AAAAAA.pdf"), "kept");
}

// ---------------------------------------------------------------------------------------------
// Downloading a movement's documents through the portal.

class Download : public ::testing::Test {
 protected:
  // dir_ is under the fixture's temporary folder and is not created here; downloads create it.
  Download() : dir_(temp_.path() / "cache" / "citius") {}

  // The two-attachment popup: "Requerimento" (shown, with two documents) and "Procuração
  // forense" (one document). Postbacks are answered in turn by `postback_replies`.
  void serve_two_attachments(std::vector<Reply> postback_replies) {
    portal_.on("GET", kPopupTarget, Reply::html(popup_html(two_attachments_first_page())));
    portal_.on_sequence("POST", kPopupTarget, std::move(postback_replies));
    portal_.on("GET", acto_target("TokD1"), pdf_reply("D1"));
    portal_.on("GET", acto_target("TokD2"), pdf_reply("D2"));
    portal_.on("GET", acto_target("TokA2"), pdf_reply("A2"));
  }

  // Attachment A1 and document D1 are selected, and the frame shows TokD1, so D1 is fetched first
  // without a postback.
  static PopupPage two_attachments_first_page() {
    return {{"/wEPDwUJOTk+pop1==", "A1B2C3D4", "/wEdAAe+ev1"},
            {"<option selected=\"selected\" value=\"A1\">Requerimento</option>",
             "<option value=\"A2\">Procuração&nbsp;forense</option>"},
            {"<option selected=\"selected\" value=\"D1\">Petição   inicial</option>",
             "<option value=\"D2\">Documento n.º 1</option>"},
            "TokD1"};
  }

  // What posting document D2 gives: D2 selected, frame TokD2, and a new view state pop2.
  static Reply second_document_page() {
    return Reply::html(
        popup_html({{"/wEPDwUJOTk+pop2==", "A1B2C3D4", "/wEdAAe+ev2"},
                    {"<option selected=\"selected\" value=\"A1\">Requerimento</option>",
                     "<option value=\"A2\">Procuração&nbsp;forense</option>"},
                    {"<option value=\"D1\">Petição inicial</option>",
                     "<option selected=\"selected\" value=\"D2\">Documento n.º 1</option>"},
                    "TokD2"}));
  }

  // What posting attachment A2 gives: A2 selected, no document select (one document), frame TokA2.
  static Reply second_attachment_page() {
    return Reply::html(
        popup_html({{"/wEPDwUJOTk+pop3==", "A1B2C3D4", "/wEdAAe+ev3"},
                    {"<option value=\"A1\">Requerimento</option>",
                     "<option selected=\"selected\" value=\"A2\">Procuração&nbsp;forense</option>"},
                    {},
                    "TokA2"}));
  }

  // An error page as the portal shows it: a redirect to Erro.aspx.
  Reply erro_redirect() {
    // Registers the Erro.aspx page on portal_ as it builds the redirect, so the redirect lands on
    // a real page.
    portal_.on("GET", "/habilus/Erro.aspx", Reply::html(erro_page_html()));
    return Reply::redirect("/habilus/Erro.aspx");
  }

  // Downloads the movement's documents and, as the sync does before it reports them, waits
  // until each saved one is on disk under its name.
  citius::MovementDocuments download(citius::CitiusClient& client, std::string reference = "1005") {
    // Each saved document has a pending result for the moment it is on disk under its name;
    // checking them here makes later file reads see the final names.
    citius::MovementDocuments got = citius::download_attachments(client, reference, "PopW1", dir_);
    for (const citius::DownloadedAttachment& saved : got.saved) {
      const auto on_disk = saved.durable.wait();
      EXPECT_TRUE(on_disk) << on_disk.error().debug();
    }
    return got;
  }

  TempDir temp_;
  std::filesystem::path dir_;
  FakePortal portal_;
};

// D1 is fetched as shown, D2 after a document postback, and A2 after an attachment postback.
// Ordinals follow the saving order, 0 to 2.
TEST_F(Download, TwoAttachmentsOneWithSeveralDocuments) {
  serve_two_attachments({second_document_page(), second_attachment_page()});
  auto client = make_client(portal_);

  auto got = download(*client);

  ASSERT_FALSE(got.failure) << got.failure->debug();
  ASSERT_EQ(got.saved.size(), 3u);
  expect_saved(got.saved[0], dir_, "1005", 0, "Requerimento \u2014 Petição inicial", "D1");
  expect_saved(got.saved[1], dir_, "1005", 1, "Requerimento \u2014 Documento n.º 1", "D2");
  expect_saved(got.saved[2], dir_, "1005", 2, "Procuração forense", "A2");
  EXPECT_EQ(files_in(dir_).size(), 3u);
  // The document postback sends ddlDocumentos=D2 with lstAnexos=A1 and page 1's view state. The
  // attachment postback sends lstAnexos=A2 with page 2's view state and still carries
  // ddlDocumentos=D2 from that page.
  EXPECT_EQ(bodies(portal_.requests_to(kPopupPath), "POST"),
            (std::vector<std::string>{
                "__EVENTTARGET=ucActoView%24ucDocumentosAto%24ddlDocumentos&__EVENTARGUMENT="
                "&__LASTFOCUS=&__VIEWSTATE=%2FwEPDwUJOTk%2Bpop1%3D%3D&__VIEWSTATEGENERATOR=A1B2C3D4"
                "&__EVENTVALIDATION=%2FwEdAAe%2Bev1&lstAnexos=A1"
                "&ucActoView%24ucDocumentosAto%24ddlDocumentos=D2",
                "__EVENTTARGET=lstAnexos&__EVENTARGUMENT=&__LASTFOCUS="
                "&__VIEWSTATE=%2FwEPDwUJOTk%2Bpop2%3D%3D&__VIEWSTATEGENERATOR=A1B2C3D4"
                "&__EVENTVALIDATION=%2FwEdAAe%2Bev2&lstAnexos=A2"
                "&ucActoView%24ucDocumentosAto%24ddlDocumentos=D2",
            }));
}

// A popup that first shows its second option: the first option's postback changes what the
// page shows, so the second option needs a postback of its own.
TEST_F(Download, AfterAPostbackTheOptionFirstShownIsChosenAgain) {
  using citius::PopupSelect;
  // second_shown marks V2 as selected with TokV2 in the frame; otherwise V1 and TokV1.
  const auto page = [](PopupSelect target, bool second_shown) {
    const std::string first = second_shown ? "" : " selected=\"selected\"";
    const std::string second = second_shown ? " selected=\"selected\"" : "";
    std::vector<std::string> options = {"<option value=\"V1\"" + first + ">Citação</option>",
                                        "<option value=\"V2\"" + second + ">Requerimento</option>"};
    PopupPage popup;
    popup.hidden.viewstate = second_shown ? "/wE+second==" : "/wE+first==";
    if (target == PopupSelect::Attachments) {
      popup.attachments = std::move(options);
    } else {
      popup.documents = std::move(options);
    }
    popup.document_token = second_shown ? "TokV2" : "TokV1";
    return popup_html(popup);
  };
  // The same flow runs for each of the two selects.
  for (const PopupSelect target : {PopupSelect::Attachments, PopupSelect::Documents}) {
    const bool attachments = target == PopupSelect::Attachments;
    SCOPED_TRACE(attachments ? "attachments" : "documents");
    // Cleared so each run sees only its own files.
    std::filesystem::remove_all(dir_);
    FakePortal portal;
    portal.on("GET", kPopupTarget, Reply::html(page(target, true)));
    // The first postback (for V1) returns the page showing V1, and the second (for V2) returns the
    // page showing V2.
    portal.on_sequence("POST", kPopupTarget,
                       {Reply::html(page(target, false)), Reply::html(page(target, true))});
    portal.on("GET", acto_target("TokV1"), pdf_reply("V1"));
    portal.on("GET", acto_target("TokV2"), pdf_reply("V2"));
    auto client = make_client(portal);

    auto got = download(*client);

    ASSERT_FALSE(got.failure) << got.failure->debug();
    // V1 gets ordinal 0 though V2 was shown first: documents are saved in option order.
    ASSERT_EQ(got.saved.size(), 2u);
    expect_saved(got.saved[0], dir_, "1005", 0, "Citação", "V1");
    expect_saved(got.saved[1], dir_, "1005", 1, "Requerimento", "V2");
    const std::string field =
        attachments ? "&lstAnexos=" : "&ucActoView%24ucDocumentosAto%24ddlDocumentos=";
    const auto posts = bodies(portal.requests_to(kPopupPath), "POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[0].find(field + "V1"), std::string::npos) << posts[0];
    // The second postback uses the view state of the page the first postback returned.
    EXPECT_NE(posts[1].find("__VIEWSTATE=%2FwE%2Bfirst%3D%3D"), std::string::npos) << posts[1];
    EXPECT_NE(posts[1].find(field + "V2"), std::string::npos) << posts[1];
  }
}

// A document whose reply is refused goes to failed with its name and message, and takes no
// ordinal: the two later documents are saved as 0 and 1. Messages give the status and the body
// size, e.g. "<html>falha</html>" is 18 bytes.
TEST_F(Download, ADocumentThatCannotBeFetchedIsSkippedWithoutUsingAnOrdinal) {
  struct Case {
    const char* name;
    Reply first_document;
    std::string message;
  };
  std::vector<Case> cases;
  // A server error's message carries the status and byte count instead of the body.
  cases.push_back({"server error", Reply::html("<html>falha</html>", 500),
                   "ActoProcessual returned HTTP 500 (18 bytes)"});
  cases.push_back(
      {"empty PDF reply", pdf_reply_with(""), "ActoProcessual returned HTTP 200 (0 bytes)"});
  // erro_redirect() also registers Erro.aspx on the fixture's portal.
  cases.push_back({"error page", erro_redirect(), "ActoProcessual redirected to Erro.aspx"});
  cases.push_back({"sign-in page", Reply::html(testing_support::login_page_html()),
                   "ActoProcessual returned the sign-in page: the portal session has ended"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    // Registered again each case, so the postback sequence starts over.
    serve_two_attachments({second_document_page(), second_attachment_page()});
    // Registered after serve_two_attachments, so it replaces that route's D1 reply.
    portal_.on("GET", acto_target("TokD1"), c.first_document);
    auto client = make_client(portal_);

    auto got = download(*client);

    ASSERT_FALSE(got.failure) << got.failure->debug();
    ASSERT_EQ(got.saved.size(), 2u);
    expect_saved(got.saved[0], dir_, "1005", 0, "Requerimento \u2014 Documento n.º 1", "D2");
    expect_saved(got.saved[1], dir_, "1005", 1, "Procuração forense", "A2");
    EXPECT_EQ(files_in(dir_).size(), 2u);
    ASSERT_EQ(got.failed.size(), 1u);
    EXPECT_EQ(got.failed[0].name, "Requerimento \u2014 Petição inicial");
    EXPECT_EQ(got.failed[0].error.message, c.message);
  }
}

// A reply that is not a document saves no file, and its failure says what came back.
TEST_F(Download, ActoProcessualFailures) {
  // An empty body with status 200 is refused, not saved as an empty document.
  portal_.on("GET", acto_target("Empty"), pdf_reply_with(""));
  portal_.on("GET", acto_target("Gone"), Reply::html("<html>Not Found</html>", 404));
  portal_.on("GET", acto_target("Erro"), erro_redirect());
  portal_.on("GET", acto_target("ErroText"), Reply::html(erro_page_html()));
  portal_.on("GET", acto_target("SignIn"), Reply::html(testing_support::login_page_html()));
  portal_.on("GET", acto_target("SignInRedirect"),
             Reply::redirect(std::string(citius::kLoginPath)));
  // A short page that is not the sign-in page; SignInRedirect must be recognized from the redirect
  // to the sign-in path alone.
  portal_.on("GET", std::string(citius::kLoginPath), Reply::html("<p>Autentique-se</p>"));
  // An HTML page behind CR, LF and spaces, served as PDF, is still a page.
  portal_.on("GET", acto_target("Page"),
             pdf_reply_with("\r\n  <!DOCTYPE html>\n<html><body>Documento indispon\xC3\xADvel"
                            "</body></html>"));
  // A byte order mark, an XML declaration and an HTML root element also mark a page.
  portal_.on("GET", acto_target("XhtmlPage"),
             pdf_reply_with("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<HTML xmlns=\"x\"><p>Aviso</p>"));
  // Beyond the memory budget: a page is still read whole (up to the page bound), a refused
  // document only counted.
  const std::size_t big = 3 * citius::kDocumentMemoryBudget;
  const std::size_t big_page = citius::kDocumentMemoryBudget * 3 / 2;
  // Keeps BigPage (budget x 1.5 plus its markup) under the page bound, so that case tests the
  // budget and not the bound.
  static_assert(citius::kDocumentMemoryBudget * 3 / 2 + 8192 < citius::kMaxPageBytes);
  // Larger than the memory budget but under the page bound: it is read whole and still recognized
  // as the sign-in page.
  portal_.on("GET", acto_target("BigPage"),
             Reply::html("<html><body>" + std::string(big_page, ' ') +
                         testing_support::login_page_html()));
  // Past the page bound, so it fails with the bound's own message instead of being recognized.
  portal_.on("GET", acto_target("HugePage"),
             Reply::html("<html><body>" + std::string(citius::kMaxPageBytes, ' ') +
                         testing_support::login_page_html()));
  // A handler builds the 3-budget reply when the request comes in.
  portal_.on("GET", acto_target("BigGone"), [&](const testing_support::RecordedRequest&) {
    Reply gone = pdf_reply_with(pdf_bytes(std::string(big, 'g')));
    gone.status = 404;
    return gone;
  });
  Reply cut = pdf_reply_with(pdf_bytes(std::string(big, 'c')));
  // The transfer breaks after twice the budget, so part of the document has reached its file
  // before the failure.
  cut.cut_body_after = 2 * citius::kDocumentMemoryBudget;
  portal_.on("GET", acto_target("BigCut"), cut);
  struct Case {
    const char* token;
    CitiusErrorCode code;
    std::string message;
  };
  const std::string signed_out =
      "ActoProcessual returned the sign-in page: the portal session "
      "has ended";
  const std::string page = "ActoProcessual returned an HTML page instead of a document";
  const Case cases[] = {
      {"Empty", CitiusErrorCode::UnexpectedResponse, "ActoProcessual returned HTTP 200 (0 bytes)"},
      {"Gone", CitiusErrorCode::UnexpectedResponse, "ActoProcessual returned HTTP 404 (22 bytes)"},
      {"Erro", CitiusErrorCode::UnexpectedResponse, "ActoProcessual redirected to Erro.aspx"},
      {"ErroText", CitiusErrorCode::UnexpectedResponse, "ActoProcessual redirected to Erro.aspx"},
      {"SignIn", CitiusErrorCode::InvalidCredentials, signed_out},
      {"SignInRedirect", CitiusErrorCode::InvalidCredentials, signed_out},
      {"Page", CitiusErrorCode::UnexpectedResponse, page},
      {"XhtmlPage", CitiusErrorCode::UnexpectedResponse, page},
      {"BigPage", CitiusErrorCode::InvalidCredentials, signed_out},
      {"HugePage", CitiusErrorCode::UnexpectedResponse,
       "portal page larger than " + std::string(citius::kMaxPageSize) + " at " + portal_.origin() +
           acto_target("HugePage")},
      {"BigGone", CitiusErrorCode::UnexpectedResponse,
       "ActoProcessual returned HTTP 404 (" +
           std::to_string(pdf_bytes(std::string(big, 'g')).size()) + " bytes)"},
  };
  // One client for all cases: each refused reply must leave it able to make the next request.
  auto client = make_client(portal_);
  for (const Case& c : cases) {
    auto saved = citius::download_acto_pdf(*client, c.token, "1005", 0, dir_);
    ASSERT_FALSE(saved.has_value()) << c.token;
    EXPECT_EQ(saved.error(), (citius::CitiusError{c.code, c.message})) << c.token;
  }
  // A document whose transfer breaks off after part of it went to its file leaves nothing.
  auto broken = citius::download_acto_pdf(*client, "BigCut", "1005", 0, dir_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(files_in(dir_).empty());
}

// A document larger than the memory budget goes to its file as it arrives and is saved whole,
// however it is encoded and however its start looks.
TEST_F(Download, DocumentsLargerThanTheMemoryBudgetAreSavedWhole) {
  // Bytes from a linear congruential sequence, taking bits 16 to 23 of each state, so the body is
  // not plain text and any lost, moved or changed byte shows.
  std::string varied = "%PDF-1.7\n";
  unsigned state = 7;
  // Five times the budget, so the document must be written to its file as it arrives.
  while (varied.size() < 5 * citius::kDocumentMemoryBudget) {
    state = state * 1103515245u + 12345u;
    varied += static_cast<char>(state >> 16);
  }
  Reply plain = pdf_reply_with(varied);
  Reply zipped = plain;
  zipped.gzip = true;
  // White space longer than the budget before the PDF, so the first bytes that decide whether a
  // reply is a page are all blank.
  const std::string blank_start = std::string(2 * citius::kDocumentMemoryBudget, '\n') + varied;
  struct Case {
    const char* name;
    Reply reply;
    // A reference to the local strings above, which outlive the cases.
    const std::string& body;
  };
  const Case cases[] = {
      {"plain", plain, varied},
      {"gzip", zipped, varied},
      {"after a long run of white space", pdf_reply_with(blank_start), blank_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    portal_.on("GET", acto_target("Big"), c.reply);
    auto client = make_client(portal_);
    auto saved = citius::download_acto_pdf(*client, "Big", "1005", 0, dir_);
    ASSERT_TRUE(saved.has_value()) << saved.error().debug();
    EXPECT_EQ(files_in(dir_), (std::set<std::filesystem::path>{*saved}));
    // Compared inside EXPECT_TRUE so a failure does not print multi-megabyte bodies.
    EXPECT_TRUE(read_file(*saved) == c.body);
  }
}

// A document the portal serves through a redirect is saved as the final answer sends it,
// whatever the redirect's body: the page IIS writes, a short text, or a megabyte of bytes.
TEST_F(Download, ADocumentThroughARedirectIsSavedByteForByte) {
  // The redirect target; the final reply from here is what must be saved.
  const std::string moved = "/habilus/myhabilus/ProcessosMandatario/Ficheiro.ashx?id=9";
  Reply short_text = Reply::redirect(moved);
  short_text.body = "Found. Redirecting to " + moved;
  short_text.content_type = "text/plain; charset=utf-8";
  // A redirect whose own body is larger than the budget and not a page, followed by a document of
  // three budgets.
  Reply large = Reply::redirect(moved);
  large.body = pdf_bytes(std::string(2 * citius::kDocumentMemoryBudget, 'r'));
  large.content_type = "application/octet-stream";
  struct Case {
    const char* name;
    Reply redirect;
    std::string document;
  };
  const Case cases[] = {
      {"the page IIS writes", Reply::redirect(moved), pdf_bytes("moved")},
      {"a short text", short_text, pdf_bytes("moved")},
      {"a large body that is no page, then a large document", large,
       pdf_bytes(std::string(3 * citius::kDocumentMemoryBudget, 'd'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    portal_.on("GET", acto_target("Moved"), c.redirect);
    portal_.on("GET", moved, pdf_reply_with(c.document));
    auto client = make_client(portal_);

    auto saved = citius::download_acto_pdf(*client, "Moved", "1005", 0, dir_);

    ASSERT_TRUE(saved.has_value()) << saved.error().debug();
    EXPECT_EQ(files_in(dir_), (std::set<std::filesystem::path>{*saved}));
    // The file holds only the final reply's bytes, never the redirect's body.
    EXPECT_TRUE(read_file(*saved) == c.document);
  }
}

// Whether `pid` holds open a file of `dir` (named or not) with at least `size` bytes in it.
bool writes_a_file_in(pid_t pid, const std::filesystem::path& dir, std::uintmax_t size) {
  // Any error makes the answer false; ec is reused for each step.
  std::error_code ec;
  // The link targets under /proc are resolved paths, so the folder is made canonical before
  // comparing.
  const std::filesystem::path folder = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // Each entry of /proc/<pid>/fd is a link to a file the process holds open.
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
    struct stat file {};
    // stat on the fd link gives the size of the open file itself, named or not.
    if (!ec && target.parent_path() == folder && ::stat(fd.path().c_str(), &file) == 0 &&
        static_cast<std::uintmax_t>(file.st_size) >= size) {
      return true;
    }
  }
  return false;
}

// Whether the file system of `dir` makes unnamed files (then nothing of a file that never got
// its name stays behind, not even a hidden name).
bool makes_unnamed_files(const std::filesystem::path& dir) {
  // Opening an unnamed file in the folder succeeds only where the file system supports it.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A program that ends in the middle of a download (killed, or its window closed) leaves no
// document under a name: the part written so far never had one.
TEST_F(Download, AProgramKilledMidDownloadLeavesNoDocument) {
  // Three budgets: the program must have written at least this much to a file before it is killed.
  const std::size_t written_before = 3 * citius::kDocumentMemoryBudget;
  Reply stalling = pdf_reply_with(pdf_bytes(std::string(8 * citius::kDocumentMemoryBudget, 'k')));
  // The portal stops sending 1024 bytes past that point, so the program hangs mid-document with
  // its file open.
  stalling.stall_body_after = written_before + 1024;
  portal_.on("GET", acto_target("Stalls"), stalling);
  testing_support::SpawnOptions options;
  // The program is given the portal's origin, its CA file, the token and the folder.
  options.argv = {FETCH_DOCUMENT_PROGRAM, portal_.origin(), portal_.ca_file(), "Stalls",
                  dir_.string()};
  auto program = testing_support::ChildProcess::spawn(options);
  ASSERT_TRUE(program) << program.error();

  // Polls every 20 ms for up to 60 s until the program holds a file of that size in the folder.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!writes_a_file_in(program->pid(), dir_, written_before) &&
         std::chrono::steady_clock::now() < limit) {
    // The program must still be running: ending on its own would mean the download did not stall.
    ASSERT_FALSE(program->wait_for_exit(std::chrono::milliseconds(20))) << "ended by itself";
  }
  ASSERT_TRUE(writes_a_file_in(program->pid(), dir_, written_before)) << "never got that far";
  // Killed with SIGKILL, so nothing in the program can rename or clean up; stop reports 128 plus
  // the signal.
  EXPECT_EQ(program->stop(SIGKILL), 128 + SIGKILL);

  for (const auto& file : files_in(dir_)) {
    // No file in the folder may carry a document's name.
    EXPECT_FALSE(file.filename().string().starts_with("citius-")) << file;
  }
  // Where the file system has unnamed files, nothing at all may be left, not even a hidden name.
  if (makes_unnamed_files(dir_)) {
    EXPECT_TRUE(files_in(dir_).empty());
  }
}

// A document is kept whatever text it holds and whatever kind of file it is, as long as it is
// not a page: a decision that quotes the portal's error text is still a decision.
TEST_F(Download, ActoProcessualDocumentsAreKeptWhateverTheyQuote) {
  // A PDF that quotes the portal's error title and sign-in field names is still a document.
  const std::string quoting = pdf_bytes("CITIUS - Erro inesperado; txtUserName txtUserPass");
  // The length is given because the literal holds NUL bytes; the text after the ZIP header counts
  // to 35 bytes in all.
  const std::string zipped("PK\x03\x04\x14\x00<html> inside a word document", 35);
  // Plain text with markup inside, not at its start, is kept.
  const std::string text =
      "Certid\xC3\xA3o: <b>n\xC3\xA3o foi poss\xC3\xADvel processar o pedido</b>";
  for (const std::string& body : {quoting, zipped, text}) {
    std::filesystem::remove_all(dir_);
    portal_.on("GET", acto_target("Doc"), pdf_reply_with(body));
    auto client = make_client(portal_);

    auto saved = citius::download_acto_pdf(*client, "Doc", "1005", 0, dir_);

    ASSERT_TRUE(saved.has_value()) << saved.error().debug();
    EXPECT_EQ(read_file(*saved), body);
  }
}

// Whether a reply is kept is decided by its first bytes: a page only by HTML's own markers or
// as the portal's sign-in and error pages; anything else is a document, whatever it is.
TEST_F(Download, AReplysFirstBytesDecideWhetherItIsKept) {
  using namespace std::string_literals;
  // Each case is either kept byte for byte or refused with exactly its message.
  struct Case {
    const char* name;
    std::string body;
    std::optional<citius::CitiusError> refusal;  // absent: kept
  };
  // The s suffix keeps the embedded NUL bytes in these literals.
  const Case cases[] = {
      {"PDF", pdf_bytes("doc"), std::nullopt},
      {"ZIP (DOCX)", "PK\x03\x04\x14\x00\x06\x00word/document.xml"s, std::nullopt},
      {"JPEG", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01"s, std::nullopt},
      {"PNG", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, std::nullopt},
      {"RTF", "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}} Despacho}", std::nullopt},
      {"plain text", "Certid\xC3\xA3o de teor\nProcesso 1234/21.0T8LSB\n", std::nullopt},
      {"XML",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<documento><acto>Despacho</acto>"
       "</documento>",
       std::nullopt},
      {"XML with a comment after its declaration",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- assinado -->\n<documento>"
       "<acto>Despacho</acto></documento>",
       std::nullopt},
      {"the sign-in page", testing_support::login_page_html(),
       citius::CitiusError{CitiusErrorCode::InvalidCredentials,
                           "ActoProcessual returned the sign-in page: the portal session has "
                           "ended"}},
      {"the error page", erro_page_html(),
       citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                           "ActoProcessual redirected to Erro.aspx"}},
      {"an HTML page", "<!-- gerado -->\n<!DOCTYPE html><html><body><p>Aviso</p></body></html>",
       citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                           "ActoProcessual returned an HTML page instead of a document"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    portal_.on("GET", acto_target("Doc"), pdf_reply_with(c.body));
    auto client = make_client(portal_);

    auto saved = citius::download_acto_pdf(*client, "Doc", "1005", 0, dir_);

    // A refused reply leaves the folder empty.
    if (c.refusal) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), *c.refusal);
      EXPECT_TRUE(files_in(dir_).empty());
    } else {
      ASSERT_TRUE(saved.has_value()) << saved.error().debug();
      EXPECT_EQ(read_file(*saved), c.body);
    }
  }
}

// A popup with no selects: one direct link saves one document named "Documento"; no link saves
// nothing and is no failure. Either way no postback is sent.
TEST_F(Download, PopupWithoutOptions) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> expected_names;
  };
  const Case cases[] = {
      {"one direct link", "Tok%2BUnico", {"Documento"}},
      {"no link at all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.on("GET", kPopupTarget, Reply::html(popup_html(direct_link_popup(c.token))));
    // The escaped token is requested as written, so its route holds %2B.
    portal_.on("GET", acto_target("Tok%2BUnico"), pdf_reply("unico"));
    auto client = make_client(portal_);

    auto got = download(*client, "42");

    ASSERT_FALSE(got.failure) << got.failure->debug();
    ASSERT_EQ(got.saved.size(), c.expected_names.size());
    // Reference 42 and ordinal 0 appear in the file name.
    if (!c.expected_names.empty()) expect_saved(got.saved[0], dir_, "42", 0, "Documento", "unico");
    EXPECT_TRUE(bodies(portal_.requests_to(kPopupPath), "POST").empty());
  }
}

// Each download starts again at ordinal 0 and makes new files, so the second leaves the first's
// file in place.
TEST_F(Download, TwoDownloadsOfOneMovementLeaveTwoSetsOfFiles) {
  portal_.on("GET", kPopupTarget, Reply::html(popup_html(direct_link_popup("TokX"))));
  portal_.on("GET", acto_target("TokX"), pdf_reply("X"));
  auto client = make_client(portal_);

  auto first = download(*client);
  auto second = download(*client);

  ASSERT_FALSE(first.failure || second.failure);
  ASSERT_EQ(first.saved.size(), 1u);
  ASSERT_EQ(second.saved.size(), 1u);
  expect_saved(first.saved[0], dir_, "1005", 0, "Documento", "X");
  expect_saved(second.saved[0], dir_, "1005", 0, "Documento", "X");
  EXPECT_NE(first.saved[0].path, second.saved[0].path);
  EXPECT_EQ(files_in(dir_),
            (std::set<std::filesystem::path>{first.saved[0].path, second.saved[0].path}));
}

// A postback answered by something other than a popup page says what came back. A refused
// document postback skips the rest of its attachment and names that document; a refused
// attachment postback, and the sign-in page in reply to either, end the crawl with what came
// back; the documents saved before stay listed.
TEST_F(Download, PostbackRepliesThatAreNoPopupPage) {
  // "$ORIGIN" is filled in by with_origin once the fixture's portal is known.
  const std::string popup_url = "$ORIGIN" + std::string(kPopupTarget);
  const std::string erro_url = "$ORIGIN/habilus/Erro.aspx";
  const std::string signed_out =
      "DocHistoricoPopup returned the sign-in page: the portal session has ended";
  const auto error_page = [](const std::string& url) {
    return "DocHistoricoPopup returned the portal's error page at " + url;
  };
  struct Case {
    const char* name;
    bool document_postback;  // else the attachment postback is the one answered
    Reply reply;
    std::vector<std::string> names;
    std::optional<citius::CitiusError> failure;
    std::vector<citius::FailedDocument> failed = {};
  };
  const std::string first_document = "Requerimento \u2014 Petição inicial";
  const std::string second_document = "Requerimento \u2014 Documento n.º 1";
  std::vector<Case> cases;
  // A document postback answered by the error page: that document goes to failed and the next
  // attachment is still fetched.
  cases.push_back(
      {"document postback, error page: the next attachment is still tried",
       true,
       erro_redirect(),
       {first_document, "Procuração forense"},
       std::nullopt,
       {{second_document, {CitiusErrorCode::UnexpectedResponse, error_page(erro_url)}}}});
  cases.push_back({"document postback, status 500",
                   true,
                   Reply::html("<html>Server Error</html>", 500),
                   {first_document, "Procuração forense"},
                   std::nullopt,
                   {{second_document,
                     {CitiusErrorCode::UnexpectedResponse,
                      "DocHistoricoPopup returned HTTP 500 at " + popup_url}}}});
  // The sign-in page ends the crawl: only D1, saved before, is listed.
  cases.push_back({"document postback, sign-in page: the crawl ends",
                   true,
                   Reply::html(testing_support::login_page_html()),
                   {first_document},
                   citius::CitiusError{CitiusErrorCode::InvalidCredentials, signed_out}});
  // An attachment postback answered by the error page stops the walk over attachments; both
  // documents of the first attachment stay listed.
  cases.push_back({"attachment postback, error page: the walk over attachments stops",
                   false,
                   erro_redirect(),
                   {first_document, second_document},
                   citius::CitiusError{CitiusErrorCode::UnexpectedResponse, error_page(erro_url)}});
  // The error page with status 500 is reported as the error page, at the popup address it was
  // served from, not as a status.
  cases.push_back(
      {"attachment postback, the error page with status 500",
       false,
       Reply::html(erro_page_html(), 500),
       {first_document, second_document},
       citius::CitiusError{CitiusErrorCode::UnexpectedResponse, error_page(popup_url)}});
  cases.push_back({"attachment postback, status 503",
                   false,
                   Reply::html("<html>Service Unavailable</html>", 503),
                   {first_document, second_document},
                   citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                       "DocHistoricoPopup returned HTTP 503 at " + popup_url}});
  cases.push_back({"attachment postback, sign-in page",
                   false,
                   Reply::html(testing_support::login_page_html()),
                   {first_document, second_document},
                   citius::CitiusError{CitiusErrorCode::InvalidCredentials, signed_out}});
  // Replaces the first "$ORIGIN" with the fixture portal's origin; 7 is the placeholder's length.
  const auto with_origin = [&](std::string text) {
    if (auto at = text.find("$ORIGIN"); at != std::string::npos) {
      text.replace(at, 7, portal_.origin());
    }
    return text;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    // Puts the case's reply on the first postback (the document one) or the second (the attachment
    // one).
    if (c.document_postback) {
      serve_two_attachments({c.reply, second_attachment_page()});
    } else {
      serve_two_attachments({second_document_page(), c.reply});
    }
    auto client = make_client(portal_);

    auto got = download(*client);

    std::vector<std::string> names;
    for (const auto& s : got.saved) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
    // Every name listed has its file, and no file was left by the failure.
    EXPECT_EQ(files_in(dir_).size(), c.names.size());
    if (c.failure) c.failure->message = with_origin(c.failure->message);
    EXPECT_EQ(got.failure, c.failure);
    for (auto& failed : c.failed) failed.error.message = with_origin(failed.error.message);
    EXPECT_EQ(got.failed, c.failed);
  }
}

// A postback's reply that the parser stops reading fails the movement: read as a popup
// without options, it would skip the documents it lists without a word.
TEST_F(Download, APostbackReplyPastAParseBoundFailsTheMovement) {
  // The parse bound stops the reply's reading; the movement then fails instead of being read as a
  // popup without options.
  const Reply overgrown = Reply::html(testing_support::overgrown_page_html());
  struct Case {
    const char* name;
    std::vector<Reply> postback_replies;
    std::vector<std::string> saved;
  };
  // Failing on the document postback leaves D1; failing on the attachment postback leaves D1 and
  // D2.
  const Case cases[] = {
      {"document postback", {overgrown, second_attachment_page()}, {"D1"}},
      {"attachment postback", {second_document_page(), overgrown}, {"D1", "D2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    serve_two_attachments(c.postback_replies);
    auto client = make_client(portal_);

    auto got = download(*client);

    ASSERT_TRUE(got.failure);
    EXPECT_EQ(*got.failure, (citius::CitiusError{CitiusErrorCode::UnexpectedResponse,
                                                 "DocHistoricoPopup holds more than 200000 "
                                                 "elements"}));
    std::vector<std::string> saved;
    // The saved files' bytes are compared to the expected tags, which also shows their order.
    for (const auto& document : got.saved) saved.push_back(read_file(document.path));
    std::vector<std::string> expected;
    for (const auto& token : c.saved) expected.push_back(pdf_bytes(token));
    EXPECT_EQ(saved, expected);
  }
}

// A popup that is not the popup page says what came back; the movement saves nothing.
TEST_F(Download, PopupReplies) {
  // Every case expects a failure with no saved documents and no folder made.
  const std::string popup_url = portal_.origin() + kPopupTarget;
  struct Case {
    const char* name;
    Reply popup;
    citius::CitiusError failure;
  };
  std::vector<Case> cases;
  // The error page with status 500 is named as the error page at the popup's address.
  cases.push_back({"error page with a bad status",
                   Reply::html(erro_page_html(), 500),
                   {CitiusErrorCode::UnexpectedResponse,
                    "DocHistoricoPopup returned the portal's error page at " + popup_url}});
  cases.push_back({"redirect to Erro.aspx",
                   erro_redirect(),
                   {CitiusErrorCode::UnexpectedResponse,
                    "DocHistoricoPopup returned the portal's error page at " + portal_.origin() +
                        "/habilus/Erro.aspx"}});
  cases.push_back({"bad status",
                   Reply::html("<html>Not Found</html>", 404),
                   {CitiusErrorCode::UnexpectedResponse,
                    "DocHistoricoPopup returned HTTP 404 at " + popup_url}});
  cases.push_back({"sign-in page",
                   Reply::html(testing_support::login_page_html()),
                   {CitiusErrorCode::InvalidCredentials,
                    "DocHistoricoPopup returned the sign-in page: the portal session has ended"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered again per case, replacing the last case's popup reply.
    portal_.on("GET", kPopupTarget, c.popup);
    auto client = make_client(portal_);

    auto got = download(*client);

    EXPECT_EQ(got.failure, c.failure);
    EXPECT_TRUE(got.saved.empty());
    EXPECT_TRUE(files_in(dir_).empty());
  }
}

TEST_F(Download, APostbackTransportFailureFailsTheMovementButKeepsSavedFiles) {
  // The second postback, for attachment A2, never gets an answer.
  serve_two_attachments({second_document_page(), hanging_reply()});
  // A 1500 ms wait, so the hanging postback ends quickly.
  auto client = make_client(portal_, std::chrono::milliseconds(1500));

  auto got = download(*client);

  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->code, CitiusErrorCode::Network);
  // The documents saved before the failure are still listed, so they can be reported.
  ASSERT_EQ(got.saved.size(), 2u);
  expect_saved(got.saved[0], dir_, "1005", 0, "Requerimento \u2014 Petição inicial", "D1");
  expect_saved(got.saved[1], dir_, "1005", 1, "Requerimento \u2014 Documento n.º 1", "D2");
  // The transport failure fails the movement as a whole; it is not listed as a failed document.
  EXPECT_TRUE(got.failed.empty());
  const auto files = files_in(dir_);
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> contents;
  for (const auto& file : files) contents.insert(read_file(file));
  EXPECT_EQ(contents, (std::set<std::string>{pdf_bytes("D1"), pdf_bytes("D2")}));
}

// A reference that is not a number fails before the popup is asked for.
TEST_F(Download, AReferenceThatIsNotANumberIsRefusedBeforeAnyRequest) {
  auto client = make_client(portal_);
  auto got = download(*client, "../../etc");
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->code, CitiusErrorCode::UnexpectedResponse);
  // No request reached the portal and the folder was never created.
  EXPECT_TRUE(portal_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

}  // namespace
