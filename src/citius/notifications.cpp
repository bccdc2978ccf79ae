#include "citius/notifications.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "citius/portal_pages.hpp"

namespace citius {

namespace {

constexpr std::string_view kReferenceSuffix = "_IdDoc";

// The first element whose id is exactly `id`. The id goes into the attribute selector
// unescaped, so an id that breaks the selector finds nothing; the matches are checked
// once more so that only an exact, case-sensitive id is taken.
std::optional<html::Element> element_by_id(const html::Document& document, std::string_view id) {
  for (const html::Element& element : document.select("[id=\"" + std::string(id) + "\"]")) {
    if (element.attr("id") == id) return element;
  }
  return std::nullopt;
}

// An id that reads the same inside the selector template: letters, digits, "_", "-", "$".
bool plain_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '$';
    if (!plain) return false;
  }
  return true;
}

// The page's elements by id, built once: a grid of n rows looks up about 7n ids, and a
// selection over the whole page for each made reading the grid quadratic in its size.
// Ids that are not plain still go through the selector, so the lookup means exactly what
// element_by_id means.
class IdIndex {
 public:
  explicit IdIndex(const html::Document& document)
      : document_(document), entries_(document.with_attribute("id")) {
    // The keys view the entries' ids: entries_ no longer changes.
    first_.reserve(entries_.size());
    for (const auto& [id, element] : entries_) first_.try_emplace(id, element);
  }
  IdIndex(const IdIndex&) = delete;
  IdIndex& operator=(const IdIndex&) = delete;

  // Every element that has an id, with its id, in document order.
  const std::vector<std::pair<std::string, html::Element>>& entries() const { return entries_; }

  std::optional<html::Element> find(std::string_view id) const {
    if (!plain_id(id)) return element_by_id(document_, id);
    auto it = first_.find(id);
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> text(std::string_view id) const {
    const std::optional<html::Element> element = find(id);
    if (!element) return std::nullopt;
    return element_text(*element);
  }

 private:
  const html::Document& document_;
  std::vector<std::pair<std::string, html::Element>> entries_;
  std::unordered_map<std::string_view, html::Element> first_;
};

// The process number of a row: the first non-empty cell after the cell holding the unit.
std::string process_number_after(const IdIndex& ids, std::string_view unit_id) {
  const std::optional<html::Element> unit = ids.find(unit_id);
  if (!unit) return {};
  const std::optional<html::Element> cell = unit->parent();
  if (!cell || cell->local_name() != "td") return {};
  for (const html::Element& sibling : cell->following_siblings()) {
    if (sibling.local_name() != "td") continue;
    std::string text = element_text(sibling);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const NotificationRow& row) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["origem"] = row.origem;
  json["dataElaboracao"] = row.data_elaboracao;
  json["acto"] = row.acto;
  json["tribunal"] = row.tribunal;
  json["unOrg"] = row.un_org;
  json["processo"] = row.processo;
  json["especie"] = row.especie;
  json["referencia"] = row.referencia;
  return json;
}

namespace notifications {

std::optional<std::string> text_by_id(const html::Document& document, std::string_view id) {
  const std::optional<html::Element> element = element_by_id(document, id);
  if (!element) return std::nullopt;
  return element_text(*element);
}

}  // namespace notifications

namespace {

std::vector<NotificationRow> read_grid_rows(const html::Document& document) {
  const IdIndex ids(document);
  std::vector<NotificationRow> rows;
  // The reference spans ("span[id$='_IdDoc']"), taken from the index's list rather than by a
  // second selection over the whole page.
  std::string key;  // one buffer for every id looked up
  for (const auto& [id, span] : ids.entries()) {
    if (!id.ends_with(kReferenceSuffix) || span.local_name() != "span") continue;
    const std::string_view prefix =
        std::string_view(id).substr(0, id.size() - kReferenceSuffix.size());
    std::string reference = element_text(span);
    if (reference.empty()) continue;

    auto field = [&](std::string_view suffix) {
      key.assign(prefix).append(suffix);
      return ids.text(key).value_or("");
    };
    NotificationRow row;
    row.origem = field("_lblOrigem");
    row.data_elaboracao = field("_DataElaboracao");
    row.acto = field("_NomeActo");
    row.tribunal = field("_NomeTribunal");
    row.un_org = field("_DescricaoUnidadeOrganica");
    key.assign(prefix).append("_DescricaoUnidadeOrganica");
    row.processo = normalize_whitespace(process_number_after(ids, key));
    row.especie = field("_DescricaoEspecie");
    row.referencia = normalize_whitespace(reference);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string_view skip_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// A quoted JavaScript string at the start of `text` (after spaces), without escapes; moves
// `text` past it.
std::optional<std::string> take_quoted(std::string_view& text) {
  text = skip_spaces(text);
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::nullopt;
  const std::size_t end = text.find(text.front(), 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(1, end - 1));
  text.remove_prefix(end + 1);
  return value;
}

// The target and argument of the __doPostBack('target', 'argument') call in a link.
std::optional<GridPageLink> postback_call(std::string_view href) {
  static constexpr std::string_view kCall = "__doPostBack(";
  const std::size_t call = href.find(kCall);
  if (call == std::string_view::npos) return std::nullopt;
  std::string_view rest = href.substr(call + kCall.size());
  std::optional<std::string> target = take_quoted(rest);
  rest = skip_spaces(rest);
  if (!target || !rest.starts_with(',')) return std::nullopt;
  rest.remove_prefix(1);
  std::optional<std::string> argument = take_quoted(rest);
  if (!argument) return std::nullopt;
  return GridPageLink{std::move(*target), std::move(*argument)};
}

// Every pager link of the page ("Page$..." postbacks), in document order.
std::vector<GridPageLink> pager_links(const html::Document& document) {
  std::vector<GridPageLink> links;
  for (const html::Element& anchor : document.select("a[href]")) {
    std::optional<GridPageLink> call = postback_call(anchor.attr("href").value_or(""));
    if (call && call->argument.starts_with("Page$")) links.push_back(std::move(*call));
  }
  return links;
}

std::optional<GridPageLink> link_to(const std::vector<GridPageLink>& links, std::uint32_t page) {
  const std::string numbered = "Page$" + std::to_string(page);
  for (const GridPageLink& link : links) {
    if (link.argument == numbered) return link;
  }
  for (const GridPageLink& link : links) {
    if (link.argument == "Page$Next") return link;
  }
  return std::nullopt;
}

bool offers_page(const std::vector<GridPageLink>& links, std::uint32_t page) {
  const std::string numbered = "Page$" + std::to_string(page);
  return std::ranges::any_of(links,
                             [&](const GridPageLink& link) { return link.argument == numbered; });
}

// The value a select sends: its first option marked selected, else its first option.
std::string select_value(const html::Element& select) {
  std::optional<html::Element> option;
  if (std::vector<html::Element> chosen = select.select("option[selected]"); !chosen.empty()) {
    option = chosen.front();
  } else if (std::vector<html::Element> all = select.select("option"); !all.empty()) {
    option = all.front();
  }
  if (!option) return {};
  return option->attr("value").value_or(element_text(*option));
}

// The page's form as a browser submits it for a postback of `link`: the event fields, then
// every named field that counts (no buttons, unchecked boxes or file inputs), in page order.
FormPairs postback_form(const html::Document& document, const GridPageLink& link) {
  FormPairs form = {{"__EVENTTARGET", link.target}, {"__EVENTARGUMENT", link.argument}};
  for (const html::Element& field : document.select("input[name], select[name]")) {
    std::string name = field.attr("name").value_or("");
    if (name == "__EVENTTARGET" || name == "__EVENTARGUMENT") continue;
    if (field.local_name() == "select") {
      form.emplace_back(std::move(name), select_value(field));
      continue;
    }
    const std::string type = ascii_lower(field.attr("type").value_or("text"));
    if (type == "submit" || type == "image" || type == "button" || type == "reset" ||
        type == "file") {
      continue;
    }
    const bool box = type == "checkbox" || type == "radio";
    if (box && !field.attr("checked")) continue;
    form.emplace_back(std::move(name), field.attr("value").value_or(box ? "on" : ""));
  }
  return form;
}

constexpr std::string_view kGridPageName = "NotCitIndex.aspx";

// Whether the page has a form that posts back to the grid's own page, as every page of the
// portal posts back to itself.
bool posts_back_to_grid(const html::Document& document) {
  for (const html::Element& form : document.select("form[action]")) {
    std::string action = ascii_lower(form.attr("action").value_or(""));
    action.erase(std::min(action.find_first_of("?#"), action.size()));
    const std::size_t slash = action.rfind('/');
    if (action.substr(slash == std::string::npos ? 0 : slash + 1) == "notcitindex.aspx") {
      return true;
    }
  }
  return false;
}

// Whether the page shows the grid itself (with its own text when it holds no row).
bool shows_grid(const html::Document& document) {
  return std::ranges::any_of(document.with_attribute("id"), [](const auto& entry) {
    return std::string_view(entry.first).ends_with("gvNotCit");
  });
}

// Whether a reply is a page of the grid: it shows a notification row, or, showing none, it is
// the grid's page itself. Anything else (a maintenance page, say) would read as a grid without
// rows, every movement as read, and its documents would be opened, marking them read.
bool is_grid_page(const TextResponse&, const html::Document* document) {
  return posts_back_to_grid(*document) || shows_grid(*document) ||
         !read_grid_rows(*document).empty();
}

constexpr PageExpectation kGridPage{
    .page_name = kGridPageName,
    .recognise = is_grid_page,
    .expected = "the unread notifications grid",
};

// Whether a pager argument asks for a page after `page` ("Page$Next", "Page$Last", a higher
// number).
bool asks_for_later_page(std::string_view argument, std::uint32_t page) {
  argument.remove_prefix(std::string_view("Page$").size());
  if (argument == "Next" || argument == "Last") return true;
  std::uint32_t number = 0;
  const auto [end, error] =
      std::from_chars(argument.data(), argument.data() + argument.size(), number);
  return error == std::errc() && end == argument.data() + argument.size() && number > page;
}

// Whether a text shown to people names the next page: an arrow, or one of its words is
// "Seguinte", "Próxima", "Próximo" or "Next" (any ASCII case). Whole words only: the portal's
// menus offer "Próximas diligências".
bool says_next(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kArrows = {">", ">>", "\u00BB", "\u203A",
                                                              "\u00BB\u00BB"};
  static constexpr std::array<std::string_view, 8> kWords = {
      "seguinte",       "next",           "proxima",        "proximo",
      "pr\xC3\xB3xima", "pr\xC3\xB3ximo", "pr\xC3\x93xima", "pr\xC3\x93ximo"};
  const std::string shown = normalize_whitespace(text);
  if (std::ranges::find(kArrows, std::string_view(shown)) != kArrows.end()) return true;
  const std::string lower = ascii_lower(shown);
  const auto is_letter = [](char c) {
    return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
  };
  for (std::size_t at = 0; at < lower.size();) {
    std::size_t end = at;
    while (end < lower.size() && is_letter(lower[end])) ++end;
    if (std::ranges::find(kWords, std::string_view(lower).substr(at, end - at)) != kWords.end()) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Whether an identifier (an id, a name, a postback target, an image's address) names the next
// page in its last part: "lnkSeguinte", "ctl00$cp$btnProxima", "imgNext.gif".
bool names_next(std::string_view identifier) {
  static constexpr std::array<std::string_view, 3> kParts = {"seguinte", "proxim", "next"};
  const std::size_t cut = identifier.find_last_of("$_/:");
  const std::string last =
      ascii_lower(cut == std::string_view::npos ? identifier : identifier.substr(cut + 1));
  return std::ranges::any_of(
      kParts, [&](std::string_view part) { return last.find(part) != std::string::npos; });
}

// Whether a control, or the image it shows in place of a text, reads as a "next page" control
// to people or by its names.
bool reads_as_next(const html::Element& control, const std::optional<GridPageLink>& call) {
  if (call && names_next(call->target)) return true;
  const auto reads = [](const html::Element& element) {
    for (const char* shown : {"value", "title", "alt"}) {
      if (auto text = element.attr(shown); text && says_next(*text)) return true;
    }
    for (const char* name : {"id", "name", "src"}) {
      if (auto identifier = element.attr(name); identifier && names_next(*identifier)) return true;
    }
    return false;
  };
  const std::string text = element_text(control);
  if (says_next(text) || reads(control)) return true;
  // A control without text shows an image instead.
  return text.empty() && std::ranges::any_of(control.children(), [&](const html::Element& child) {
           return child.local_name() == "img" && reads(child);
         });
}

// What a control does on this page when used: a link's postback or its address on the grid's
// own page (a link elsewhere leads away: a menu), a button's submit of the page's form; absent
// when it does nothing here, disabled (a disabled link button is drawn without its link).
std::optional<std::string> control_action(const html::Element& control) {
  if (control.attr("disabled")) return std::nullopt;
  const std::string tag = control.local_name();
  if (tag == "a") {
    std::string action =
        control.attr("href").value_or("") + " " + control.attr("onclick").value_or("");
    const std::string lower = ascii_lower(action);
    if (lower.find("__dopostback") == std::string::npos &&
        lower.find("notcitindex.aspx") == std::string::npos) {
      return std::nullopt;
    }
    return action;
  }
  if (tag == "input") {
    const std::string type = ascii_lower(control.attr("type").value_or("text"));
    if (type != "submit" && type != "image" && type != "button") return std::nullopt;
  }
  return control.attr("onclick").value_or("submit");
}

// A control of the page that asks for a later page of the grid and that the reading does not
// follow (it follows only the pager's own "Page$<n>" and "Page$Next" links): a pager postback
// past the page shown other than the next page, or a control that reads as "next" and posts
// back anything else, such as a link button. Its postback target, name, id or markup; absent
// when there is none. Such a postback is never sent on chance: on this page other postbacks open
// notifications, which marks them as read.
std::optional<std::string> unfollowed_next_control(const html::Document& document,
                                                   std::uint32_t page) {
  for (const html::Element& control : document.select("a, input, button")) {
    const std::optional<std::string> action = control_action(control);
    if (!action) continue;
    const std::optional<GridPageLink> call = postback_call(*action);
    if (call && call->argument.starts_with("Page$")) {
      if (asks_for_later_page(call->argument, page)) return call->target + " " + call->argument;
      continue;
    }
    if (!reads_as_next(control, call)) continue;
    if (call) return call->target;
    for (const char* name : {"name", "id"}) {
      if (std::optional<std::string> value = control.attr(name); value && !value->empty()) {
        return value;
      }
    }
    return normalize_whitespace(control.outer_html());
  }
  return std::nullopt;
}

}  // namespace

std::vector<NotificationRow> parse_notifications_grid(std::string_view page) {
  return read_grid_rows(html::Document::parse(page));
}

std::optional<GridPageLink> grid_page_link(const html::Document& document, std::uint32_t page) {
  return link_to(pager_links(document), page);
}

UnreadGrid fetch_unread_notifications(CitiusClient& client) {
  UnreadGrid grid;
  const auto failed = [&](CitiusError error) {
    grid.failure = std::move(error);
    return std::move(grid);
  };
  const auto stuck = [&](std::uint32_t page) {
    return failed(
        {CitiusErrorCode::UnexpectedResponse,
         std::string(kGridPageName) + " pager did not move past page " + std::to_string(page)});
  };
  std::unordered_set<std::size_t> page_texts;  // hashes of the pages read
  bool asked_by_number = false;  // whether the page in hand was asked for by its number
  Result<PortalPage> reply = fetch_page(client, kUnreadNotificationsPath, kGridPage);
  for (std::uint32_t page = 1;; ++page) {
    if (!reply) return failed(std::move(reply.error()));
    if (!page_texts.insert(std::hash<std::string>{}(reply->reply.body)).second) {
      return stuck(page - 1);
    }
    const html::Document& document = *reply->document;
    const std::vector<GridPageLink> links = pager_links(document);
    // A page that still offers a link to itself is the page before, shown again.
    if (asked_by_number && offers_page(links, page)) return stuck(page - 1);

    std::vector<NotificationRow> rows = read_grid_rows(document);
    grid.rows.insert(grid.rows.end(), std::make_move_iterator(rows.begin()),
                     std::make_move_iterator(rows.end()));
    const std::optional<GridPageLink> next = link_to(links, page + 1);
    if (!next) {
      if (std::optional<std::string> control = unfollowed_next_control(document, page)) {
        return failed({CitiusErrorCode::UnexpectedResponse,
                       std::string(kGridPageName) + " pager offers a next page that cannot be " +
                           "followed (" + *control + ")"});
      }
      return grid;
    }
    if (page >= kMaxNotificationPages) {
      return failed({CitiusErrorCode::UnexpectedResponse,
                     std::string(kGridPageName) + " pager offered more than " +
                         std::to_string(kMaxNotificationPages) + " pages"});
    }
    asked_by_number = next->argument != "Page$Next";
    reply = post_page(client, reply->reply.final_url, postback_form(document, *next), kGridPage);
  }
}

}  // namespace citius
