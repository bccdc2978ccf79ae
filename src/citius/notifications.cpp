#include "citius/notifications.hpp"

#include <functional>
#include <map>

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
  explicit IdIndex(const html::Document& document) : document_(document) {
    for (const html::Element& element : document.select("[id]")) {
      if (auto id = element.attr("id")) first_.try_emplace(std::move(*id), element);
    }
  }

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
  std::map<std::string, html::Element, std::less<>> first_;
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

std::vector<NotificationRow> parse_notifications_grid(std::string_view page) {
  const html::Document document = html::Document::parse(page);
  const IdIndex ids(document);
  std::vector<NotificationRow> rows;
  for (const html::Element& span : document.select("span[id$='_IdDoc']")) {
    const std::string id = span.attr("id").value_or("");
    if (!id.ends_with(kReferenceSuffix)) continue;
    const std::string prefix = id.substr(0, id.size() - kReferenceSuffix.size());
    std::string reference = element_text(span);
    if (reference.empty()) continue;

    auto field = [&](std::string_view suffix) {
      return ids.text(prefix + std::string(suffix)).value_or("");
    };
    NotificationRow row;
    row.origem = field("_lblOrigem");
    row.data_elaboracao = field("_DataElaboracao");
    row.acto = field("_NomeActo");
    row.tribunal = field("_NomeTribunal");
    row.un_org = field("_DescricaoUnidadeOrganica");
    row.processo =
        normalize_whitespace(process_number_after(ids, prefix + "_DescricaoUnidadeOrganica"));
    row.especie = field("_DescricaoEspecie");
    row.referencia = normalize_whitespace(reference);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace citius
