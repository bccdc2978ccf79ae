/*
 * Generates large, deterministic HTML pages shaped like an ASP.NET portal's pages, for the parse
 * benchmarks. Each public generator follows the same order. It starts with page_head, opens a post
 * form, and adds hidden_fields (which embeds viewstate output) and menu. It then writes a body
 * whose size is set by its count argument and ends with page_tail. page_tail closes the table that
 * menu leaves open, then the form and the document. Row content depends only on the row index, and
 * viewstate reseeds on every call, so the same arguments give the same string.
 */
#include "pages.hpp"

#include <cstdint>
#include <string_view>

namespace bench {
namespace {

// The XHTML transitional doctype and the opening html element. page_head copies it to start every
// page.
constexpr std::string_view kDoctype =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n";

// The portal's page frame: title, styles and scripts in the head, the top menu.
std::string page_head(std::string_view title) {
  // The title is inserted as is, with no escaping, and every caller passes a fixed literal.
  std::string html(kDoctype);
  html += "<head><title>CITIUS - ";
  html += title;
  // The head ends by opening body. The form is opened by each page generator, not here.
  html +=
      "</title>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
      "<link href=\"../App_Themes/Habilus/habilus.css\" type=\"text/css\" rel=\"stylesheet\" />\n"
      "<script type=\"text/javascript\" src=\"../Scripts/jquery-1.4.2.min.js\"></script>\n"
      "<script type=\"text/javascript\">\n//<![CDATA[\nfunction abrir(u){window.open(u,'Doc',"
      "'width=800,height=600,scrollbars=yes');return false;}\n//]]>\n</script>\n</head>\n<body>\n";
  return html;
}

// Emits the header row and the menu list as rows of the main layout table, and leaves that table
// open for the page body. page_tail's leading "</table>" closes it.
std::string menu() {
  std::string html =
      "<table id=\"ctl00_ctl00_tblMain\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\n"
      "<tr><td class=\"cabecalho\"><img src=\"../Images/logo_citius.gif\" alt=\"CITIUS\" />"
      "<span id=\"ctl00_ctl00_lblNomeUtilizador\">Dra. Ana Sofia Marques</span> "
      "<a href=\"../logout.aspx\">Sair</a></td></tr>\n<tr><td class=\"menu\"><ul>\n";
  static constexpr std::string_view kItems[] = {
      "Entrada",   "Processos", "Peças Processuais", "Notificações", "Citações",
      "Pesquisas", "Agenda",    "Pagamentos",        "Certidões",    "Ajuda"};
  for (std::string_view item : kItems) {
    html += "<li><a href=\"../myhabilus/Entrada.aspx?m=";
    // The m parameter is the first three bytes of the label: "Ent" for "Entrada". substr counts
    // bytes, so it can cut through a multi-byte character.
    html += item.substr(0, 3);
    html += "\" title=\"";
    html += item;
    html += "\">";
    html += item;
    html += "</a></li>\n";
  }
  html += "</ul></td></tr>\n";
  return html;
}

// The five ASP.NET hidden inputs. The view state is viewstate_bytes long, and the event validation
// is viewstate_bytes / 20 + 64 long: 4096 gives 204 + 64 = 268 characters.
std::string hidden_fields(std::size_t viewstate_bytes) {
  return "<div>\n<input type=\"hidden\" name=\"__EVENTTARGET\" id=\"__EVENTTARGET\" value=\"\" />\n"
         "<input type=\"hidden\" name=\"__EVENTARGUMENT\" id=\"__EVENTARGUMENT\" value=\"\" />\n"
         "<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"" +
         viewstate(viewstate_bytes) +
         "\" />\n</div>\n<div>\n<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" "
         "id=\"__VIEWSTATEGENERATOR\" value=\"8D0E13E6\" />\n"
         "<input type=\"hidden\" name=\"__EVENTVALIDATION\" id=\"__EVENTVALIDATION\" "
         "value=\"" +
         viewstate(viewstate_bytes / 20 + 64) + "\" />\n</div>\n";
}

// Closes the layout table left open by menu (or, in party_detail_page, the data table that
// replaces it), then the form, the footer, body and html.
std::string page_tail() {
  return "</table>\n</form>\n<div id=\"rodape\">Ministério da Justiça &copy; CITIUS</div>\n"
         "</body>\n</html>\n";
}

// Left-pads with zeros up to width and never truncates: digits(7, 2) is "07" and digits(123, 2) is
// "123".
std::string digits(std::size_t value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// Day runs 1..28, month 1..12 and year 2020..2024, so every date exists. For n = 30: day 1 + 30 %
// 28 = 3, month 1 + 30 % 12 = 7, year 20 + 30 % 5 = 20, giving "03/07/2020".
std::string date(std::size_t n) {
  return digits(1 + n % 28, 2) + "/" + digits(1 + n % 12, 2) + "/20" + digits(20 + n % 5, 2);
}

// The act names, chosen per row as i modulo the six entries on both the history and the
// notifications pages.
constexpr std::string_view kActs[] = {
    "Notificação por transmissão electrónica de dados",
    "Requerimento (Articulado)",
    "Despacho de mero expediente",
    "Conclusão - Despacho",
    "Termo de Abertura de Conclusão",
    "Contestação / Reconvenção",
};

}  // namespace

// Fills the text after a fixed 8-character prefix with characters picked by a xorshift32 step
// (shifts 13, 17, 5) from a fixed seed, then appends "==". The loop stops once two characters of
// room remain, so the length is exactly bytes when bytes is at least 10, and 10 otherwise. The
// seed is reset each call, so equal sizes give equal strings.
std::string viewstate(std::size_t bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "/wEPDwUK";
  std::uint32_t state = 2463534242u;
  while (out.size() + 2 < bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // kAlphabet has 64 symbols, so the modulo keeps the state's low six bits.
    out += kAlphabet[state % kAlphabet.size()];
  }
  out += "==";
  return out;
}

// One header row plus rows data rows in the dgHist grid, followed by a fixed pager.
std::string history_page(std::size_t rows, std::size_t viewstate_bytes) {
  std::string html = page_head("Histórico do Processo");
  html +=
      "<form name=\"aspnetForm\" method=\"post\" action=\"./h.aspx?ID=8812345&amp;UNO=1042%7c3\" "
      "id=\"aspnetForm\">\n" +
      hidden_fields(viewstate_bytes) + menu() +
      "<tr><td><div id=\"ctl00_ctl00_Conteudo_cpHabilus_pnlHistorico\">\n"
      "<span id=\"ctl00_ctl00_Conteudo_cpHabilus_lblTitulo\">Histórico do processo "
      "1234/21.0T8LSB</span>\n"
      "<table id=\"dgHist\" class=\"grelha\" cellspacing=\"0\" border=\"0\">\n"
      "<tr class=\"cabecalho\"><td>Data</td><td>Referência</td><td>Doc.</td><td>Acto</td>"
      "<td>Destino</td><td>Interveniente</td><td>Qualidade</td></tr>\n";
  for (std::size_t i = 0; i < rows; ++i) {
    // References count down from the top: with rows = 3 they are 41277003, 41277002 and 41277001.
    const std::string reference = std::to_string(41277000 + rows - i);
    html += "<tr class=\"";
    html += i % 2 == 0 ? "linha" : "linhaAlt";
    html += "\"><td class=\"data\">" + date(i) + "</td><td>" + reference + "</td>";
    // Only even rows carry a document link, so a page has (rows + 1) / 2 links: 5 rows give 3.
    if (i % 2 == 0) {
      // The w parameter is viewstate(48), which is the same 48-character string on every row
      // because the generator reseeds.
      html +=
          "<td class=\"doc\"><a href=\"#\" onclick=\"javascript:window.open('/habilus/myhabilus/"
          "ProcessosMandatario/DocHistoricoPopup.aspx?w=" +
          viewstate(48) +
          "&amp;o=1','Doc','width=800');return false;\">"
          "<img src=\"../imagens/pdf.gif\" alt=\"Documento\" /></a></td>";
    } else {
      html += "<td class=\"doc\">&nbsp;</td>";
    }
    html += "<td>";
    html += kActs[i % std::size(kActs)];
    html +=
        "</td><td>Mandatário</td><td>Ana Sofia&nbsp;Marques</td><td>Advogado do Autor</td></tr>\n";
  }
  // The pager is fixed, whatever the row count: page 1 of 3, with a next-page image button that a
  // reader can detect.
  html +=
      "</table>\n<div id=\"ctl00_ctl00_Conteudo_cpHabilus_pnlPaginacao\">\n"
      "<input type=\"hidden\" name=\"DrpPager\" value=\"20\" /><input type=\"hidden\" "
      "name=\"txtLID\" value=\"41277001\" /><input type=\"hidden\" name=\"txtFID\" "
      "value=\"41277999\" /><input type=\"hidden\" name=\"pindex\" value=\"1\" />"
      "<input type=\"hidden\" name=\"pcount\" value=\"3\" />\n"
      "<span class=\"paginacao\">Página 1 / 3</span>\n"
      "<input type=\"image\" name=\"btnPSeguinte\" id=\"btnPSeguinte\" "
      "src=\"../imagens/seguinte.gif\" alt=\"Página seguinte\" />\n</div></div></td></tr>\n";
  return html + page_tail();
}

// One header row with nine columns, then one row per unread notification in the gvNotCit grid.
std::string notifications_page(std::size_t rows, std::size_t viewstate_bytes) {
  std::string html = page_head("Notificações e Citações");
  html +=
      "<form name=\"aspnetForm\" method=\"post\" action=\"./NotCitIndex.aspx?Lidas=0\" "
      "id=\"aspnetForm\">\n" +
      hidden_fields(viewstate_bytes) + menu() +
      "<tr><td><div class=\"titulo\">Notificações/Citações não lidas</div>\n"
      "<table class=\"grid\" cellspacing=\"0\" rules=\"all\" border=\"1\" "
      "id=\"ctl00_ctl00_Conteudo_cpHabilus_gvNotCit\" style=\"border-collapse:collapse;\">\n"
      "<tr class=\"gridHeader\"><th scope=\"col\">Origem</th><th scope=\"col\">Data</th>"
      "<th scope=\"col\">Acto</th><th scope=\"col\">Tribunal</th><th scope=\"col\">Unidade "
      "Orgânica</th><th scope=\"col\">&nbsp;</th><th scope=\"col\">Processo</th>"
      "<th scope=\"col\">Espécie</th><th scope=\"col\">Ref.ª</th></tr>\n";
  for (std::size_t i = 0; i < rows; ++i) {
    // The control prefix numbers rows from ctl02. Row 0 is ctl02, row 9 is ctl11, and row 98 is
    // ctl100, since digits only pads.
    const std::string id = "ctl00_ctl00_Conteudo_cpHabilus_gvNotCit_ctl" + digits(i + 2, 2) + "_";
    // Captures id by reference, so each call uses the current row's prefix.
    auto span = [&](std::string_view suffix, std::string_view text) {
      return "<td><span id=\"" + id + std::string(suffix) + "\">" + std::string(text) +
             "</span></td>";
    };
    html += i % 2 == 0 ? "<tr class=\"gridRow\">" : "<tr class=\"gridAltRow\">";
    html += span("lblOrigem", "Tribunal Judicial");
    // Dates are dd-03-2024, with the day cycling through 1..28.
    html += span("DataElaboracao", digits(1 + i % 28, 2) + "-03-2024");
    html += span("NomeActo", kActs[i % std::size(kActs)]);
    html += span("NomeTribunal", "Tribunal Judicial da Comarca de Lisboa");
    html += span("DescricaoUnidadeOrganica", "Juízo Central Cível de Lisboa - Juiz 3");
    // The blank column and the case number (1000 + i) have no span, unlike the other cells.
    html += "<td>&nbsp;</td><td>" + std::to_string(1000 + i) + "/21.0T8LSB</td>";
    html += span("DescricaoEspecie", "Ação de Processo Comum");
    // The postback target repeats the row's ctl number with "$" separators. Document ids rise with
    // i, from 41277000, unlike the history page's descending references.
    html += "<td><a href=\"javascript:__doPostBack('ctl00$ctl00$Conteudo$cpHabilus$gvNotCit$ctl" +
            digits(i + 2, 2) + "$lnkDoc','')\"><span id=\"" + id + "IdDoc\">" +
            std::to_string(41277000 + i) + "</span></a></td></tr>\n";
  }
  return html + "</table>\n</td></tr>\n" + page_tail();
}

// A fixed case header with three tab links. Only the view state size varies.
std::string case_detail_page(std::size_t viewstate_bytes) {
  std::string html = page_head("Detalhe do Processo");
  html +=
      "<form name=\"aspnetForm\" method=\"post\" action=\"./dp.aspx?ID=8812345&amp;UNO=1042%7c3\" "
      "id=\"aspnetForm\">\n" +
      hidden_fields(viewstate_bytes) + menu() +
      R"(<tr><td><table class="cabecalho" cellspacing="0" cellpadding="2" width="100%">
  <tr><td class="titulo" colspan="2"><span id="lblError"></span></td></tr>
  <tr><td><table width="100%">
    <tr><td class="label">Tribunal:</td><td><span id="lblTribunal">Tribunal Judicial da Comarca&nbsp;de Lisboa</span></td></tr>
    <tr><td class="label">Unidade Orgânica:</td><td><span id="lblUnOrganica">Juízo Central Cível de Lisboa - Juiz&nbsp;3</span></td></tr>
  </table></td><td><table width="100%">
    <tr><td class="label">N.º Processo:</td><td><span id="lblNProcesso"><b>1234/21.0T8LSB</b></span></td></tr>
    <tr><td class="label">Espécie:</td><td><span id="lblEsp">Ação de Processo Comum</span></td></tr>
    <tr><td class="label">Valor da Ação:</td><td><span id="lblVal">30.000,00&nbsp;€</span></td></tr>
    <tr><td class="label">Data de Autuação:</td><td><span id="lblDA"> 05/03/2021 </span></td></tr>
  </table></td></tr>
</table>
<ul class="separadores"><li><a href="h.aspx?ID=8812345&amp;UNO=1042%7c3">Histórico</a></li>
<li><a href="i.aspx?ID=8812345&amp;UNO=1042%7c3">Intervenientes</a></li>
<li><a href="ap.aspx?ID=8812345&amp;UNO=1042%7c3">Apensos</a></li></ul>
</td></tr>
)";
  return html + page_tail();
}

// Each top-level party gets id 500 + 3i, and its two dependants get the next two numbers, so ids
// never collide. i = 0 gives 500, 501 and 502, and i = 1 gives 503, 504 and 505. The page holds 3
// × top_level spans of class interv, with a view state fixed at 4096.
std::string parties_tree_page(std::size_t top_level) {
  std::string html = page_head("Intervenientes");
  html +=
      "<form name=\"aspnetForm\" method=\"post\" action=\"./i.aspx?ID=8812345\" "
      "id=\"aspnetForm\">\n" +
      hidden_fields(4096) + menu() +
      "<tr><td><div class=\"titulo\">Intervenientes do processo 1234/21.0T8LSB</div>\n"
      "<ul id=\"interv\" class=\"tree\">\n";
  for (std::size_t i = 0; i < top_level; ++i) {
    const std::string id = std::to_string(500 + 3 * i);
    // Even positions are labelled "Autor" and odd ones "Réu". Every nested list gets the same id,
    // "Dependentes".
    html += "<li><img src=\"../Images/minus.gif\" alt=\"\" /><span class=\"interv\" id=\"" + id +
            "\"><b>" + (i % 2 == 0 ? "Autor" : "Réu") + ":</b> Maria da Conceição&nbsp;Silva " +
            std::to_string(i) + "</span>\n<ul id=\"Dependentes\">\n";
    for (std::size_t d = 1; d <= 2; ++d) {
      html += "<li><span class=\"interv\" id=\"" + std::to_string(500 + 3 * i + d) +
              "\"><strong>Mandatário</strong>: Dr.&nbsp;João Pereira " + std::to_string(d) +
              "</span></li>\n";
    }
    html += "</ul></li>\n";
  }
  return html + "</ul>\n</td></tr>\n" + page_tail();
}

// The frame table is closed right after the menu. The data layout table opened below stays open,
// and page_tail's "</table>" closes it.
std::string party_detail_page(std::size_t viewstate_bytes) {
  std::string html = page_head("Dados do Interveniente");
  html +=
      "<form name=\"aspnetForm\" method=\"post\" action=\"./id.aspx?ID=502\" id=\"aspnetForm\">\n" +
      hidden_fields(viewstate_bytes) + menu() +
      // The data table stands on its own after the frame, as in the portal's page.
      "</table>\n" +
      R"(<table class="layout" width="100%"><tr><td class="titulo">Dados do interveniente</td><td>
<table class="dados" cellpadding="2">
  <tr><td class="label">Nome:</td><td>Dr. João Pereira</td></tr>
  <tr><td class="label">Qualidade:</td><td>Mandatário do Autor</td></tr>
  <tr><td class="label">NIF:</td><td>501234567</td></tr>
  <tr><td><img src="../Images/IMG/Email_Icon.png" alt="" /></td><td>joao.pereira@advogados.pt</td></tr>
  <tr><td><img src="../Images/Morada.gif" alt="" /></td><td>Rua Augusta, 100&nbsp;-&nbsp;2.º<br />1100-053 Lisboa</td></tr>
  <tr><td><img src="../Images/Telefone.gif" alt="" /></td><td>21 234 5678</td></tr>
  <tr><td><img src="../Images/Telemovel.gif" alt="" /></td><td>912&nbsp;345&nbsp;678</td></tr>
  <tr><td><img src="../Images/Fax.gif" alt="" /></td><td>21 234 5679</td></tr>
</table></td></tr>
)";
  return html + page_tail();
}

// A bare list with no page frame. Each id is 8800000 + i, then the literal "%7C", then i % 7: i =
// 9 gives "8800009%7C2".
std::string tree_fragment(std::size_t count, const std::string& class_name) {
  std::string html = "<ul>\n";
  for (std::size_t i = 0; i < count; ++i) {
    html += "<li><img src=\"../Images/plus.gif\" alt=\"\" /><span class=\"" + class_name +
            "\" id=\"" + std::to_string(8800000 + i) + "%7C" + std::to_string(i % 7) + "\">" +
            std::to_string(1000 + i) + "/21.0T8LSB - Ação de Processo Comum</span></li>\n";
  }
  return html + "</ul>\n";
}

// Wraps tree_fragment(courts, "court") in the tree div, so a reader should find exactly courts
// spans of class court.
std::string processos_page(std::size_t courts, std::size_t viewstate_bytes) {
  std::string html = page_head("Processos");
  html +=
      "<form name=\"aspnetForm\" method=\"post\" action=\"./myhabilus.aspx\" id=\"aspnetForm\">\n" +
      hidden_fields(viewstate_bytes) + menu() +
      "<tr><td><div id=\"ctl00_ctl00_Conteudo_cpHabilus_divTree\" class=\"tree\">\n" +
      tree_fragment(courts, "court") + "</div></td></tr>\n";
  return html + page_tail();
}

}  // namespace bench
