/*
 * Serves a simulated court portal for tests: serve_world registers handlers on a FakePortal that
 * render HTML from a World description (case tree, case detail, parties, movement history,
 * document popup, document download, notifications grid) and inject the failures the World asks
 * for. Handlers share one immutable copy of the World through a shared_ptr captured by value, so
 * the caller's World may be destroyed after registration; the parties request counter is the only
 * state that changes across requests. Paging travels as real WebForms pages carry it: the page
 * writers embed a __VIEWSTATE token ("hist-<id>-<page>", "notcit-<page>"), and the handlers parse
 * it back from the posted form to choose the next page.
 */
#include "support/portal_world.hpp"

#include "citius/html.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace testing_support {

namespace {

// Returns -1 for any non-hex character, so a single call both validates a digit and decodes it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and, when asked, '+' as space; a '%' not followed by two hex digits is
// copied literally. Example with plus_is_space: "a%2Bb+c" gives "a+b c".
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Everything after the first '?', or empty when the target has none.
std::string query_of(const RecordedRequest& request) {
  const auto mark = request.target.find('?');
  return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

// The id repeats the name, and only the value is HTML-escaped.
std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" id=\"" + std::string(name) +
         "\" value=\"" + html_escape(value) + "\" />\n";
}

// Only the view state varies; handlers read it back from the posted body to tell which page the
// client was on, and the other fields hold fixed values.
std::string aspnet_fields(std::string_view viewstate) {
  return hidden("__EVENTTARGET", "") + hidden("__EVENTARGUMENT", "") +
         hidden("__VIEWSTATE", viewstate) + hidden("__VIEWSTATEGENERATOR", "A1B2C3D4") +
         hidden("__EVENTVALIDATION", "/wEdAAVALID");
}

std::string page(std::string_view title, std::string_view body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head>\n<body>\n" + std::string(body) + "\n</body></html>\n";
}

// Linear search in declaration order, so the first case with a duplicated id wins; nullptr when
// none matches.
const WorldCase* find_case(const World& world, std::string_view id) {
  for (const auto& court : world.courts) {
    for (const auto& section : court.sections) {
      for (const auto& c : section.cases) {
        if (c.id == id) return &c;
      }
    }
  }
  return nullptr;
}

const WorldParty* find_party(const World& world, std::string_view id) {
  for (const auto& court : world.courts) {
    for (const auto& section : court.sections) {
      for (const auto& c : section.cases) {
        for (const auto& p : c.parties) {
          if (p.id == id) return &p;
        }
      }
    }
  }
  return nullptr;
}

// Matches on the popup token "W" + reference, and only among movements that have documents, so
// callers may dereference documents on any result.
const WorldMovement* find_movement(const World& world, std::string_view token) {
  for (const auto& court : world.courts) {
    for (const auto& section : court.sections) {
      for (const auto& c : section.cases) {
        for (const auto& history_page : c.history_pages) {
          for (const auto& m : history_page) {
            if (m.documents && "W" + m.reference == token) return &m;
          }
        }
      }
    }
  }
  return nullptr;
}

std::string span(std::string_view css_class, std::string_view id, std::string_view text) {
  return "<span class=\"" + std::string(css_class) + "\" id=\"" + std::string(id) + "\">" +
         html_escape(text) + "</span>";
}

// Answer to a court expansion: one node per section, whose span id the client posts back as the
// section to expand.
std::string sections_fragment(const WorldCourt& court) {
  std::string out;
  for (const auto& section : court.sections) {
    out += "<li><img src=\"../Images/folder.gif\" />" + span("section", section.id, section.name) +
           "</li>\n";
  }
  return out;
}

// Answer to a section expansion: one node per case, with the case id as span id and its label as
// text.
std::string processes_fragment(const WorldSection& section) {
  std::string out;
  for (const auto& c : section.cases) {
    out += "<li><img src=\"../Images/doc.gif\" />" + span("process", c.id, c.label) + "</li>\n";
  }
  return out;
}

// The document behind a token "A<reference>-<ordinal>" of the popup's link, made by the
// world's own `document`; the error page when the token names no movement with documents.
std::string world_document(const World& world, std::string_view token) {
  // Example: "A123-2" gives dash 4, looks up "W123" and yields ordinal 2. rfind keeps any earlier
  // '-' inside the reference, and a non-digit after the dash returns the error page.
  const auto dash = token.rfind('-');
  if (!token.starts_with('A') || dash == std::string_view::npos) return error_page_html();
  const WorldMovement* m = find_movement(world, "W" + std::string(token.substr(1, dash - 1)));
  if (m == nullptr) return error_page_html();
  std::size_t ordinal = 0;
  for (char c : token.substr(dash + 1)) {
    if (c < '0' || c > '9') return error_page_html();
    ordinal = ordinal * 10 + static_cast<std::size_t>(c - '0');
  }
  return world.document(*m, ordinal);
}

// A page request failing as told: nothing listens on port 9 here, so a redirect there fails
// the client's request in transport.
Reply fault_reply(PageFault fault) {
  // ErrorPage, and any value not listed, reach the plain error page after the switch; only
  // ServerErrorPage carries status 500.
  switch (fault) {
    case PageFault::Transport:
      return Reply::redirect("https://127.0.0.1:9/habilus/myhabilus/unreachable.aspx");
    case PageFault::SignInPage:
      return Reply::html(login_page_html());
    case PageFault::DeeplyNested:
      return Reply::html(deeply_nested_page_html());
    case PageFault::ServerErrorPage:
      return Reply::html(error_page_html(), 500);
    case PageFault::MaintenancePage:
      return Reply::html(maintenance_page_html());
    case PageFault::ErrorPage:
      break;
  }
  return Reply::html(error_page_html());
}

}  // namespace

// Splits on '&' and then on the first '=' of each pair; a pair without '=' gets an empty value.
// Example: "a=1&&b" gives (a,1), ("",""), (b,""), while a trailing '&' adds no pair and empty
// input gives none.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(pair, true), "");
    } else {
      out.emplace_back(percent_decode(pair.substr(0, eq), true),
                       percent_decode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// First match wins; an absent field and an empty one both give an empty string.
std::string form_value(std::string_view text, std::string_view name) {
  for (auto& [key, value] : decode_form(text)) {
    if (key == name) return value;
  }
  return {};
}

// PDF-looking bytes that embed the token, so tests can tell which document was downloaded.
std::string document_bytes(std::string_view token) {
  return "%PDF-1.4\n% document " + std::string(token) + "\n%%EOF\n";
}

std::string deeply_nested_page_html() {
  std::string body;
  // 100,000 unclosed divs, for exercising a reader's nesting limits.
  for (int i = 0; i < 100'000; ++i) body += "<div>";
  return page("Processo", body);
}

namespace {

// A paragraph, then `formatting` distinct formatting elements with `attributes` attributes
// each, then `paragraphs` paragraphs of one word. Each new paragraph closes the one before,
// and the tree builder reopens every formatting element inside it: formatting x paragraphs
// elements from a few kilobytes of text.
std::string reopened_formatting_page(std::size_t formatting, std::size_t attributes,
                                     std::size_t paragraphs) {
  // The formatting elements open inside the first paragraph, so each later "<p>" closes them and
  // the parser reopens all of them inside the new paragraph.
  std::string body = "<p>";
  for (std::size_t i = 0; i < formatting; ++i) {
    body += "<b class=\"f" + std::to_string(i) + "\"";
    for (std::size_t a = 0; a < attributes; ++a) body += " a" + std::to_string(a);
    body += ">";
  }
  for (std::size_t i = 0; i < paragraphs; ++i) body += "<p>x";
  return page("Processo", body);
}

}  // namespace

// 400 reopened elements per paragraph over kMaxElements/400 + 2 paragraphs come to more than
// kMaxElements + 400, so the element limit is passed whatever its value.
std::string overgrown_page_html() {
  return reopened_formatting_page(400, 0, citius::html::kMaxElements / 400 + 2);
}

std::string overattributed_page_html() {
  // Each paragraph reopens 400 elements of 50 plain attributes each (20,000) plus a class apiece,
  // and kMaxAttributes/20,000 + 2 paragraphs push the total past the attribute limit.
  return reopened_formatting_page(400, 50, citius::html::kMaxAttributes / (400 * 50) + 2);
}

std::string error_page_html() {
  return page("CITIUS - Erro inesperado",
              "<h1>CITIUS - Erro inesperado</h1><p>Não foi possível processar o pedido.</p>");
}

std::string maintenance_page_html() {
  return page("CITIUS",
              "<h1>Em manuten\u00e7\u00e3o</h1><p>O CITIUS est\u00e1 em manuten\u00e7\u00e3o. "
              "Tente mais tarde.</p>");
}

// Courts are listed with empty child lists; sections and cases arrive only through the
// TreeElements requests the client posts, carrying the two cache fields from this form.
std::string processos_page_html(const World& world) {
  std::string body = "<form method=\"post\" action=\"myhabilus.aspx\" id=\"aspnetForm\">\n" +
                     aspnet_fields("processos-state") +
                     hidden("ctl00$ctl00$Conteudo$cpHabilus$chkPMCache", "False") +
                     hidden("ctl00$ctl00$Conteudo$cpHabilus$txtFindCache", "") +
                     "<ul id=\"tree\">\n";
  for (const auto& court : world.courts) {
    body += "<li><img src=\"../Images/plus.gif\" />" + span("court", court.id, court.name) +
            "<ul></ul></li>\n";
  }
  body += "</ul>\n</form>";
  return page("Processos", body);
}

std::string case_detail_page_html(const WorldCase& c) {
  // Rows with empty text are left out, so a missing field is absent from the page rather than
  // shown blank.
  auto label = [](std::string_view id, std::string_view text) {
    if (text.empty()) return std::string();
    return "<tr><td class=\"lbl\">" + std::string(id) + "</td><td><span id=\"" + std::string(id) +
           "\">" + html_escape(text) + "</span></td></tr>\n";
  };
  std::string body = "<span id=\"lblError\" class=\"erro\">" + html_escape(c.header_error) +
                     "</span>\n<table class=\"detalhe\">\n";
  body += label("lblTribunal", c.tribunal);
  // A case without a process number shows its tree label instead.
  body += label("lblNProcesso", c.process_number.empty() ? c.label : c.process_number);
  body += label("lblUnOrganica", c.section);
  body += label("lblEsp", c.species);
  body += label("lblVal", c.value);
  body += label("lblDA", c.filed);
  body += "</table>";
  return page("Detalhe do Processo", body);
}

// Two levels only: parties with an empty parent are top-level, and a party is shown under the one
// whose id equals its parent. A party pointing at a non-top-level or unknown parent is not
// rendered.
std::string parties_tree_page_html(const WorldCase& c) {
  std::string body = "<div class=\"intervenientes\"><ul id=\"interv\">\n";
  for (const auto& top : c.parties) {
    if (!top.parent.empty()) continue;
    body += "<li><span class=\"interv\" id=\"" + top.id + "\"><b>" + html_escape(top.role) +
            ":</b> " + html_escape(top.name) + "</span>\n";
    std::string dependants;
    for (const auto& dep : c.parties) {
      if (dep.parent != top.id) continue;
      dependants += "<li><span class=\"interv\" id=\"" + dep.id + "\"><b>" + html_escape(dep.role) +
                    ":</b> " + html_escape(dep.name) + "</span></li>\n";
    }
    if (!dependants.empty()) body += "<ul id=\"dependentes\">\n" + dependants + "</ul>\n";
    body += "</li>\n";
  }
  body += "</ul></div>";
  return page("Intervenientes", body);
}

std::string party_detail_page_html(const WorldParty& p) {
  std::string body = "<h2>" + html_escape(p.name) + "</h2>\n";
  if (!p.nif.empty()) body += "<p>NIF: " + p.nif + "</p>\n";
  body += "<table class=\"contactos\">\n";
  if (!p.email.empty()) {
    body += "<tr><td><img src=\"../IMG/Email_Icon.png\" /></td><td>" + html_escape(p.email) +
            "</td></tr>\n";
  }
  if (!p.phone.empty()) {
    body += "<tr><td><img src=\"../IMG/Phone_Icon.png\" /></td><td>" + html_escape(p.phone) +
            "</td></tr>\n";
  }
  body += "</table>";
  return page("Interveniente", body);
}

std::string history_page_html(const WorldCase& c, std::size_t page_index) {
  // at() throws std::out_of_range for an index past the last page.
  const auto& rows = c.history_pages.at(page_index);
  const std::size_t count = c.history_pages.size();
  const bool by_last_id = c.history_pager == HistoryPager::LastId;
  std::string pager_inputs;
  // The LastId pager posts the last and first references of the page with fixed index and size;
  // the other pager posts the 0-based index and page count.
  if (by_last_id) {
    pager_inputs = hidden("DrpPager", "20") +
                   hidden("txtLID", rows.empty() ? "" : rows.back().reference) +
                   hidden("txtFID", rows.empty() ? "" : rows.front().reference) +
                   hidden("pindex", "1") + hidden("pcount", "20");
  } else {
    pager_inputs =
        hidden("pindex", std::to_string(page_index)) + hidden("pcount", std::to_string(count));
  }
  // The view state holds the 1-based page number, which the history handler reads back as the
  // 0-based index of the next page. Example: page_index 0 embeds "hist-<id>-1", and posting it
  // shows index 1.
  std::string body = "<form method=\"post\" id=\"form1\">\n" +
                     aspnet_fields("hist-" + c.id + "-" + std::to_string(page_index + 1)) +
                     pager_inputs +
                     "<table id=\"dgHist\">\n<tr class=\"header\"><td>Data</td><td>Referência</td>"
                     "<td>Doc</td><td>Acto</td><td>Destino</td><td>Interveniente</td>"
                     "<td>Qualidade</td></tr>\n";
  for (const auto& m : rows) {
    std::string doc = m.documents ? "<a href=\"#\" onclick=\"javascript:window.open("
                                    "'DocHistoricoPopup.aspx?w=W" +
                                        m.reference + "','Doc','width=600');return false;\">Doc</a>"
                                  : "";
    body += "<tr><td>" + m.date + "</td><td>" + m.reference + "</td><td>" + doc + "</td><td>" +
            html_escape(m.name) + "</td><td>" + html_escape(m.destination) + "</td><td>" +
            html_escape(m.party_name) + "</td><td>" + html_escape(m.quality) + "</td></tr>\n";
  }
  body += "</table>\n";
  if (!by_last_id) {
    body += "<span>Página " + std::to_string(page_index + 1) + " / " + std::to_string(count) +
            "</span>\n";
  }
  // The next button appears only before the last page, which is how a client knows paging is done.
  if (page_index + 1 < count) {
    body +=
        "<input type=\"image\" name=\"btnPSeguinte\" id=\"btnPSeguinte\" "
        "src=\"../Images/next.gif\" />\n";
  }
  body += "</form>";
  return page("Histórico", body);
}

// Callers pass only movements with documents, since documents is dereferenced unchecked. The
// attachments list marks `attachment` selected, the document dropdown appears only for more than
// one document, and the link token "A<reference>-<shown>" is the one the download handler parses.
std::string popup_page_html(const WorldMovement& m, std::size_t attachment, std::size_t shown) {
  const auto& documents = *m.documents;
  std::string token = "W" + m.reference;
  std::string body = "<form method=\"post\" action=\"./DocHistoricoPopup.aspx?w=" + token +
                     "\" id=\"form1\">\n" + aspnet_fields("popup-" + token) +
                     hidden("__LASTFOCUS", "");
  if (!m.attachments.empty()) {
    body += "<select name=\"lstAnexos\" id=\"lstAnexos\" size=\"4\" onchange=\"__doPostBack()\">\n";
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      body += "<option " + std::string(i == attachment ? "selected=\"selected\" " : "") +
              "value=\"" + std::to_string(i) + "\">" + html_escape(m.attachments[i].text) +
              "</option>\n";
    }
    body += "</select>\n";
  }
  if (documents.size() > 1) {
    body +=
        "<select name=\"ucActoView$ucDocumentosAto$ddlDocumentos\" "
        "id=\"ucActoView_ucDocumentosAto_ddlDocumentos\" onchange=\"__doPostBack()\">\n";
    for (std::size_t i = 0; i < documents.size(); ++i) {
      body += "<option " + std::string(i == shown ? "selected=\"selected\" " : "") + "value=\"" +
              std::to_string(i) + "\">" + html_escape(documents[i].text) + "</option>\n";
    }
    body += "</select>\n";
  }
  if (!documents.empty()) {
    body += "<a href=\"ActoProcessual.aspx?w=A" + m.reference + "-" + std::to_string(shown) +
            "&amp;x=1\" target=\"_blank\">Ver documento</a>\n";
  }
  body += "</form>";
  return page("Documentos", body);
}

std::string notifications_page_html(const std::vector<WorldNotification>& rows) {
  // A lone first page, which renders no pager of either kind.
  return notifications_page_html(rows, 1, 1);
}

std::string notifications_page_html(const std::vector<WorldNotification>& rows, std::size_t shown,
                                    std::size_t page_count, GridPager pager) {
  std::string body =
      "<form method=\"post\" action=\"./NotCitIndex.aspx?Lidas=0\" id=\"aspnetForm\">\n" +
      aspnet_fields("notcit-" + std::to_string(shown)) +
      "<input type=\"text\" name=\"txtFiltro\" value=\"\" />"
      "<input type=\"checkbox\" name=\"chkTodas\" />"
      "<input type=\"submit\" name=\"btnFiltrar\" value=\"Filtrar\" />\n"
      "<table id=\"gvNotCit\">\n";
  int n = 0;
  for (const auto& row : rows) {
    // Rows are numbered from 1 in the cell ids, the way the readers expect to find them.
    const std::string prefix = "gvNotCit_ctl0" + std::to_string(++n);
    auto cell = [&](std::string_view suffix, std::string_view text) {
      return "<td><span id=\"" + prefix + std::string(suffix) + "\">" + html_escape(text) +
             "</span></td>";
    };
    body += "<tr>" + cell("_lblOrigem", row.origem) + cell("_DataElaboracao", row.data) +
            cell("_NomeActo", row.acto) + cell("_NomeTribunal", row.tribunal) +
            cell("_DescricaoUnidadeOrganica", row.un_org) + "<td></td><td>\n  " +
            html_escape(row.processo) + "\n</td>" + cell("_DescricaoEspecie", row.especie) +
            cell("_IdDoc", row.referencia) + "</tr>\n";
  }
  if (page_count > 1 && pager == GridPager::Numbered) {
    // The grid's own pager: the page shown as text, every other page as a postback link.
    body += "<tr class=\"pager\"><td colspan=\"9\"><table><tr>";
    for (std::size_t other = 1; other <= page_count; ++other) {
      const std::string number = std::to_string(other);
      body += other == shown ? "<td><span>" + number + "</span></td>"
                             : "<td><a href=\"javascript:__doPostBack(&#39;ctl00$Conteudo$gvNotCit"
                               "&#39;,&#39;Page$" +
                                   number + "&#39;)\">" + number + "</a></td>";
    }
    body += "</tr></table></td></tr>\n";
  }
  body += "</table>\n";
  // The link-button pager shows "Seguinte" only while pages remain, so its absence marks the last
  // page.
  if (pager == GridPager::LinkButton && shown < page_count) {
    body +=
        "<div class=\"paginacao\"><a id=\"ctl00_Conteudo_lnkSeguinte\" "
        "href=\"javascript:__doPostBack(&#39;ctl00$Conteudo$lnkSeguinte&#39;,&#39;&#39;)\">"
        "Seguinte</a></div>\n";
  }
  body += "</form>";
  return page("Notificações e Citações", body);
}

void serve_world(FakePortal& portal, const World& world_in) {
  // The copy outlives the caller's World and is shared read-only by every handler registered
  // below.
  auto world = std::make_shared<const World>(world_in);
  serve_signed_in_portal(portal);

  portal.on("GET", "/habilus/Erro.aspx", Reply::html(error_page_html()));

  const std::string processos = "/habilus/myhabilus/myhabilus.aspx";
  auto processos_reply = [world](const RecordedRequest&) {
    Reply reply = Reply::html(world->processos_shows_sign_in ? login_page_html()
                                                             : processos_page_html(*world));
    // The configured delay applies to every processos page, GET or POST.
    reply.delay = world->processos_delay;
    return reply;
  };
  portal.on("GET", processos, processos_reply);
  portal.on("POST", processos, [world, processos_reply](const RecordedRequest& request) {
    // Only searches (POSTs) take the search fault; plain GETs always get the page.
    if (world->search_fault) return fault_reply(*world->search_fault);
    return processos_reply(request);
  });

  portal.on("POST", "/habilus/Ajax/TreeElements.ashx", [world](const RecordedRequest& request) {
    if (world->tree_fault) return fault_reply(*world->tree_fault);
    // Type "court" returns the court's sections; any other type looks up the section field within
    // the court. Unknown ids get an empty 200 body.
    const std::string type = form_value(request.body, "type");
    const std::string court_id = form_value(request.body, "court");
    for (const auto& court : world->courts) {
      if (court.id != court_id) continue;
      if (type == "court") return Reply::html(sections_fragment(court));
      for (const auto& section : court.sections) {
        if (section.id == form_value(request.body, "section")) {
          return Reply::html(processes_fragment(section));
        }
      }
    }
    return Reply::html("");
  });

  portal.on("GET", "/habilus/myhabilus/dp.aspx", [world](const RecordedRequest& request) {
    const WorldCase* c = find_case(*world, form_value(query_of(request), "ID"));
    // An unknown case id gets status 500; a header fault takes precedence over the redirect to the
    // error page.
    if (c == nullptr) return Reply::html(error_page_html(), 500);
    if (c->header_fault) return fault_reply(*c->header_fault);
    if (c->header_redirects_to_error) return Reply::redirect("/habilus/Erro.aspx");
    return Reply::html(case_detail_page_html(*c));
  });

  // Counts every parties request for the whole lifetime of these handlers, across all cases.
  // Example: parties_sign_in_after = 2 makes the third request and every later one get the sign-in
  // page.
  auto parties_requests = std::make_shared<std::atomic<int>>(0);
  portal.on("GET", "/habilus/myhabilus/i.aspx",
            [world, parties_requests](const RecordedRequest& request) {
              const int seen = ++*parties_requests;
              if (world->parties_sign_in_after && seen > *world->parties_sign_in_after) {
                return Reply::html(login_page_html());
              }
              const WorldCase* c = find_case(*world, form_value(query_of(request), "ID"));
              if (c == nullptr) return Reply::html(error_page_html(), 500);
              if (c->parties_fault) return fault_reply(*c->parties_fault);
              if (c->parties_status != 200)
                return Reply::html(error_page_html(), c->parties_status);
              return Reply::html(parties_tree_page_html(*c));
            });

  portal.on("GET", "/habilus/myhabilus/id.aspx", [world](const RecordedRequest& request) {
    const WorldParty* p = find_party(*world, form_value(query_of(request), "ID"));
    if (p == nullptr) return Reply::html(error_page_html(), 404);
    if (p->detail_fault) return fault_reply(*p->detail_fault);
    return Reply::html(party_detail_page_html(*p));
  });

  auto history = [world](const RecordedRequest& request) {
    const WorldCase* c = find_case(*world, form_value(query_of(request), "ID"));
    if (c == nullptr || c->history_pages.empty()) return Reply::html(error_page_html(), 500);
    // A GET always shows the first page; only a POST advances it.
    std::size_t next = 0;
    if (request.method == "POST") {
      const std::string state = form_value(request.body, "__VIEWSTATE");
      const std::string prefix = "hist-" + c->id + "-";
      if (!state.starts_with(prefix)) return Reply::html(error_page_html());
      // stoul throws when the view state has no number after the prefix.
      next = std::stoul(state.substr(prefix.size()));  // the page shown was 1-based
      // next + 1 is the 1-based number of the page being requested. Example: history_fails_at_page
      // 2 fails the post made from page 1 ("hist-<id>-1"), so the first page is still served.
      if (static_cast<int>(next) + 1 == c->history_fails_at_page) {
        return fault_reply(c->history_fault);
      }
      if (next >= c->history_pages.size()) return Reply::html(error_page_html());
      // A stuck pager keeps returning the first page after the fault and range checks, so a
      // client's paging never ends on its own.
      if (c->history_pager_stuck) next = 0;
    }
    return Reply::html(history_page_html(*c, next));
  };
  portal.on("GET", "/habilus/myhabilus/h.aspx", history);
  portal.on("POST", "/habilus/myhabilus/h.aspx", history);

  const std::string popup = "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx";
  // The first attachment and first document are selected.
  portal.on("GET", popup, [world](const RecordedRequest& request) {
    const WorldMovement* m = find_movement(*world, form_value(query_of(request), "w"));
    if (m == nullptr || m->popup_is_error_page) return Reply::html(error_page_html());
    if (m->popup_fault) return fault_reply(*m->popup_fault);
    return Reply::html(popup_page_html(*m, 0, 0));
  });
  portal.on("POST", popup, [world](const RecordedRequest& request) {
    const WorldMovement* m = find_movement(*world, form_value(query_of(request), "w"));
    if (m == nullptr) return Reply::html(error_page_html());
    const std::string attachment_value = form_value(request.body, "lstAnexos");
    const std::size_t attachment = attachment_value.empty() ? 0 : std::stoul(attachment_value);
    // An attachments postback re-renders with the chosen attachment and resets the shown document
    // to the first one.
    if (form_value(request.body, "__EVENTTARGET") == "lstAnexos") {
      if (attachment < m->attachments.size() && m->attachments[attachment].postback_fault) {
        return fault_reply(*m->attachments[attachment].postback_fault);
      }
      return Reply::html(popup_page_html(*m, attachment, 0));
    }
    const std::string chosen = form_value(request.body, "ucActoView$ucDocumentosAto$ddlDocumentos");
    const std::size_t shown = chosen.empty() ? 0 : std::stoul(chosen);
    // A failing document choice is sent to port 9, where the request fails in transport.
    if (shown < m->documents->size() && (*m->documents)[shown].postback_fails) {
      return Reply::redirect("https://127.0.0.1:9/habilus/myhabilus/DocHistoricoPopup.aspx");
    }
    return Reply::html(popup_page_html(*m, attachment, shown));
  });

  // Document tokens read "A<reference>-<index of the document>".
  portal.on("GET", "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx",
            [world](const RecordedRequest& request) {
              const std::string token = form_value(query_of(request), "w");
              // The first '-' is used here, unlike world_document, and stoul throws when no digits
              // follow it. Tokens naming no known document stay Pdf.
              const auto dash = token.find('-');
              DocumentReply kind = DocumentReply::Pdf;
              if (dash != std::string::npos && token.size() > 1) {
                const std::string popup_token = "W" + token.substr(1, dash - 1);
                const std::size_t index = std::stoul(token.substr(dash + 1));
                const WorldMovement* m = find_movement(*world, popup_token);
                if (m != nullptr && index < m->documents->size()) {
                  kind = (*m->documents)[index].reply;
                }
              }
              switch (kind) {
                case DocumentReply::SignInPage:
                  return Reply::html(login_page_html());
                case DocumentReply::ErrorPage:
                  return Reply::html(error_page_html());
                case DocumentReply::HtmlPage:
                  return Reply::html(page("Documento", "<p>Documento em processamento.</p>"));
                case DocumentReply::Pdf:
                  break;
              }
              Reply reply;
              reply.content_type = "application/pdf";
              // A World-supplied document callback builds the body; otherwise the synthetic bytes
              // embed the token.
              reply.body = world->document ? world_document(*world, token) : document_bytes(token);
              return reply;
            });

  auto grid = [world](const RecordedRequest& request) {
    if (world->notifications_status != 200) {
      return Reply::html(error_page_html(), world->notifications_status);
    }
    // Zero per page puts every notification on one page, and count is at least 1. Example: 5
    // notifications at 2 per page give 3 pages, the third showing the fifth alone through the min
    // below.
    const std::size_t per_page = world->notifications_per_page == 0 ? world->notifications.size()
                                                                    : world->notifications_per_page;
    const std::size_t count =
        per_page == 0
            ? 1
            : std::max<std::size_t>(1, (world->notifications.size() + per_page - 1) / per_page);
    std::size_t page = 1;
    // A stuck pager ignores posted navigation and serves page 1 again.
    if (request.method == "POST" && !world->notifications_pager_stuck) {
      const std::string target = form_value(request.body, "__EVENTTARGET");
      const std::string argument = form_value(request.body, "__EVENTARGUMENT");
      const std::string state = form_value(request.body, "__VIEWSTATE");  // "notcit-<shown>"
      if (world->notifications_pager == GridPager::LinkButton &&
          target == "ctl00$Conteudo$lnkSeguinte" && state.starts_with("notcit-")) {
        page = std::stoul(state.substr(7)) + 1;
      } else if (target == "ctl00$Conteudo$gvNotCit" && argument.starts_with("Page$")) {
        page = std::stoul(argument.substr(5));
      } else {
        return Reply::html(error_page_html());
      }
    }
    // Checked before slicing, so it is the requested page that fails, not the one shown.
    if (static_cast<int>(page) == world->notifications_fail_at_page) {
      return fault_reply(world->notifications_fault);
    }
    const auto first = world->notifications.begin() + static_cast<long>((page - 1) * per_page);
    const auto last = world->notifications.begin() +
                      static_cast<long>(std::min(page * per_page, world->notifications.size()));
    return Reply::html(
        notifications_page_html({first, last}, page, count, world->notifications_pager));
  };
  portal.on("GET", "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx", grid);
  portal.on("POST", "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx", grid);
}

}  // namespace testing_support
