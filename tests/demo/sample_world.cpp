/*
 * Builds the sample world the demo portal serves. It holds two courts with three sections and five
 * cases, each with parties and pages of history movements, plus three unread notifications.
 * sample_world assembles the cases and then indexes every movement by its reference, so the
 * document callback can find the case behind any movement and render its documents as PDFs through
 * sample_pdf. serve_sample_world hands the world to serve_world and adds a login route that
 * accepts only the demo credentials. suggested_cases lists case numbers to try, including one that
 * the world does not contain.
 */
#include "demo/sample_world.hpp"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "citius/client.hpp"
#include "demo/sample_pdf.hpp"

namespace demo {
namespace {

using testing_support::Reply;
using testing_support::WorldCase;
using testing_support::WorldDocument;
using testing_support::WorldMovement;
using testing_support::WorldParty;

// The parameter order differs from the field order: destination is the last argument but the
// fourth field. Documents stay nullopt when none are given, so a movement without documents has no
// list rather than an empty one.
WorldMovement movement(std::string date, std::string reference, std::string name,
                       std::vector<std::string> documents = {}, std::string party_name = {},
                       std::string quality = {}, std::string destination = {}) {
  // The aggregate fills fields by position: date, reference, name, destination, party name,
  // quality, then documents.
  WorldMovement m{
      std::move(date),       std::move(reference), std::move(name), std::move(destination),
      std::move(party_name), std::move(quality),   std::nullopt};
  if (!documents.empty()) {
    m.documents.emplace();
    for (auto& text : documents) m.documents->push_back(WorldDocument{std::move(text)});
  }
  return m;
}

// A case as the portal's tree labels it ("<number> - <species>") and its header shows it.
struct CaseFacts {
  std::string id;
  std::string number;
  std::string species;
  std::string tribunal;
  std::string section;
  // value and filed are display strings as the header shows them, such as "45.000,00 €" and
  // "05/03/2021". Nothing here parses them.
  std::string value;
  std::string filed;
};

WorldCase open_case(CaseFacts facts) {
  WorldCase c;
  c.id = std::move(facts.id);
  // The label must be built before facts.number is moved out, because it reads that string. For
  // example, it gives "1234/21.0T8LSB - Ação de Processo Comum".
  c.label = facts.number + " - " + facts.species;
  c.process_number = std::move(facts.number);
  c.species = std::move(facts.species);
  c.tribunal = std::move(facts.tribunal);
  c.section = std::move(facts.section);
  c.value = std::move(facts.value);
  c.filed = std::move(facts.filed);
  return c;
}

WorldCase civil_case_lisbon() {
  WorldCase c = open_case({"P1001", "1234/21.0T8LSB", "Ação de Processo Comum",
                           "Tribunal Judicial da Comarca de Lisboa",
                           "Juízo Central Cível de Lisboa - Juiz 3", "45.000,00 €", "05/03/2021"});
  // Each entry has seven positional strings. The fourth holds another entry's id on each
  // Mandatário row (I1002 names I1001) and is empty on the others.
  c.parties = {
      {"I1001", "Autor", "Ana Maria Silva", "", "123456789", "ana.silva@exemplo.pt", "912345678"},
      {"I1002", "Mandatário", "Dr. Rui Costa", "I1001", "", "rui.costa@advogados.pt", "213456789"},
      {"I1003", "Réu", "Construções Tejo, Lda.", "", "501234567", "", ""},
      {"I1004", "Mandatário", "Dra. Marta Figueiredo", "I1003", "", "marta.figueiredo@sociedade.pt",
       ""},
  };
  // History pages run newest first across three pages. The first movement, 4100231, carries a
  // party, quality and destination, and shares its reference with an unread notification.
  c.history_pages = {
      {
          movement("12/05/2025", "4100231", "Notificação de sentença", {"Notificação", "Sentença"},
                   "Ana Maria Silva", "Autor", "Mandatário do Autor"),
          movement("09/05/2025", "4099875", "Sentença", {"Sentença"}),
          movement("02/04/2025", "4087410", "Conclusão"),
      },
      {
          movement("20/02/2025", "4065533", "Requerimento",
                   {"Requerimento", "Comprovativo de pagamento"}, "Construções Tejo, Lda.", "Réu"),
          movement("15/01/2025", "4051122", "Despacho", {"Despacho"}),
          movement("10/12/2024", "4038800", "Ata de audiência prévia", {"Ata"}),
      },
      {
          movement("03/10/2024", "4012345", "Contestação", {"Contestação", "Procuração"},
                   "Construções Tejo, Lda.", "Réu"),
          movement("05/03/2021", "3001234", "Petição inicial", {"Petição inicial"},
                   "Ana Maria Silva", "Autor"),
      },
  };
  return c;
}

WorldCase division_case_lisbon() {
  WorldCase c = open_case({"P1002", "567/22.3T8LSB", "Ação Especial de Divisão de Coisa Comum",
                           "Tribunal Judicial da Comarca de Lisboa",
                           "Juízo Central Cível de Lisboa - Juiz 3", "120.000,00 €", "14/06/2022"});
  c.parties = {
      {"I2001", "Requerente", "João Pedro Almeida", "", "234567890", "", ""},
      {"I2002", "Mandatário", "Dra. Sofia Rocha", "I2001", "", "sofia.rocha@advogados.pt",
       "217654321"},
      {"I2003", "Requerida", "Maria Helena Almeida", "", "", "", ""},
  };
  // There is a single history page. The oldest movement shares the case's filing date.
  c.history_pages = {{
      movement("18/03/2025", "4077001", "Despacho saneador", {"Despacho"}),
      movement("14/06/2022", "3555120", "Petição inicial", {"Petição inicial"},
               "João Pedro Almeida", "Requerente"),
  }};
  return c;
}

WorldCase labour_case_lisbon() {
  WorldCase c = open_case({"P1003", "89/23.7T8LSB", "Ação de Processo Comum (Laboral)",
                           "Tribunal Judicial da Comarca de Lisboa",
                           "Juízo do Trabalho de Lisboa - Juiz 1", "18.500,00 €", "09/01/2023"});
  c.parties = {
      {"I3001", "Autor", "Carlos Mendes", "", "", "", ""},
      {"I3002", "Mandatário", "Dr. Rui Costa", "I3001", "", "rui.costa@advogados.pt", "213456789"},
      {"I3003", "Ré", "Logística Atlântico, S.A.", "", "509876543", "", ""},
      {"I3004", "Mandatário", "Dr. Tiago Nunes", "I3003", "", "tiago.nunes@juris.pt", ""},
  };
  // The first movement, 4098110, is also one of the unread notifications.
  c.history_pages = {{
      movement("06/05/2025", "4098110", "Notificação para alegações", {"Notificação"},
               "Carlos Mendes", "Autor", "Mandatário do Autor"),
      movement("28/02/2025", "4069990", "Audiência de julgamento - ata", {"Ata"}),
      movement("09/01/2023", "3701555", "Petição inicial", {"Petição inicial", "Documentos"},
               "Carlos Mendes", "Autor"),
  }};
  return c;
}

WorldCase civil_case_porto() {
  WorldCase c = open_case({"P2001", "2468/20.5T8PRT", "Ação de Processo Comum",
                           "Tribunal Judicial da Comarca do Porto",
                           "Juízo Local Cível do Porto - Juiz 2", "7.350,00 €", "22/09/2020"});
  c.parties = {
      {"I4001", "Autora", "Farmácia Boavista, Lda.", "", "507654321", "geral@farmaciaboavista.pt",
       ""},
      {"I4002", "Mandatário", "Dr. Rui Costa", "I4001", "", "rui.costa@advogados.pt", "213456789"},
      {"I4003", "Réu", "Manuel Sousa Pinto", "", "", "", ""},
  };
  // Two pages. suggested_cases gives 4030077, the first movement on the second page, as a known
  // reference.
  c.history_pages = {
      {
          movement("30/04/2025", "4095502", "Notificação", {"Notificação"},
                   "Farmácia Boavista, Lda.", "Autora", "Mandatário da Autora"),
          movement("29/04/2025", "4095480", "Despacho", {"Despacho"}),
      },
      {
          movement("11/11/2024", "4030077", "Requerimento de prova", {"Requerimento"},
                   "Farmácia Boavista, Lda.", "Autora"),
          movement("22/09/2020", "2900456", "Petição inicial", {"Petição inicial"},
                   "Farmácia Boavista, Lda.", "Autora"),
      },
  };
  return c;
}

WorldCase injunction_porto() {
  WorldCase c = open_case({"P2002", "1357/24.9T8PRT", "Procedimento Cautelar Comum",
                           "Tribunal Judicial da Comarca do Porto",
                           "Juízo Local Cível do Porto - Juiz 2", "30.000,01 €", "02/05/2025"});
  c.parties = {
      {"I5001", "Requerente", "Quinta do Douro Vinhos, S.A.", "", "508765432", "", ""},
      {"I5002", "Mandatário", "Dra. Sofia Rocha", "I5001", "", "sofia.rocha@advogados.pt",
       "217654321"},
  };
  // A single movement, dated the same day the case was filed.
  c.history_pages = {{
      movement("02/05/2025", "4096001", "Requerimento inicial", {"Requerimento inicial"},
               "Quinta do Douro Vinhos, S.A.", "Requerente"),
  }};
  return c;
}

// What each movement's documents say: the case and the act they belong to.
struct DocumentContext {
  std::string tribunal;
  std::string section;
  std::string number;
  std::string species;
  // Held by value, so the context keeps its own copy of the movement, including its document list.
  WorldMovement movement;
};

// Walks courts, sections, cases and pages. emplace keeps the first movement seen for a reference,
// so a repeated reference would resolve to the earlier case.
std::map<std::string, DocumentContext> document_contexts(const testing_support::World& world) {
  std::map<std::string, DocumentContext> out;
  for (const auto& court : world.courts) {
    for (const auto& section : court.sections) {
      for (const auto& c : section.cases) {
        for (const auto& page : c.history_pages) {
          for (const auto& m : page) {
            out.emplace(m.reference,
                        DocumentContext{c.tribunal, c.section, c.process_number, c.species, m});
          }
        }
      }
    }
  }
  return out;
}

// The movement must have a documents list, since it is dereferenced without a check. An ordinal
// past its end shows the movement name in place of a document title.
std::string document_pdf(const DocumentContext& context, std::size_t ordinal) {
  const auto& documents = *context.movement.documents;
  const std::string shown =
      ordinal < documents.size() ? documents[ordinal].text : context.movement.name;
  std::vector<std::string> lines = {
      context.tribunal,
      context.section,
      "Processo n.º " + context.number + " - " + context.species,
      "",
      "Acto: " + context.movement.name + " (referência " + context.movement.reference + ")",
      "Data: " + context.movement.date,
  };
  // The interveniente line appears only for movements that name a party.
  if (!context.movement.party_name.empty()) {
    lines.push_back("Interveniente: " + context.movement.party_name + " (" +
                    context.movement.quality + ")");
  }
  // For example, ordinal 1 of movement 4100231, which has two documents, reads "Documento 2 de 2:
  // Sentença".
  lines.insert(lines.end(),
               {"Documento " + std::to_string(ordinal + 1) + " de " +
                    std::to_string(documents.size()) + ": " + shown,
                "", "Documento de demonstração servido pelo portal local do Dossarim Desktop.",
                "Não tem valor jurídico; os nomes e os números são fictícios."});
  return sample_pdf(shown, lines);
}

}  // namespace

testing_support::World sample_world() {
  using testing_support::WorldCourt;
  using testing_support::WorldSection;
  testing_support::World world;
  // The cases are built once and copied into the sections: Lisbon central civil holds the first
  // two, Lisbon labour the third, and Porto the last two.
  const std::vector<WorldCase> cases = {civil_case_lisbon(), division_case_lisbon(),
                                        labour_case_lisbon(), civil_case_porto(),
                                        injunction_porto()};
  world.courts = {
      WorldCourt{"C01",
                 "Tribunal Judicial da Comarca de Lisboa",
                 {WorldSection{"S011", "Juízo Central Cível de Lisboa", {cases[0], cases[1]}},
                  WorldSection{"S012", "Juízo do Trabalho de Lisboa", {cases[2]}}}},
      WorldCourt{"C02",
                 "Tribunal Judicial da Comarca do Porto",
                 {WorldSection{"S021", "Juízo Local Cível do Porto", {cases[3], cases[4]}}}},
  };
  // Fields are filled by position, with "Tribunal" fixed as the fourth. Dates here use dashes
  // (12-05-2025), while history movements use slashes.
  auto unread = [](std::string processo, std::string referencia, std::string acto, std::string data,
                   std::string tribunal, std::string un_org, std::string especie) {
    return testing_support::WorldNotification{
        std::move(processo), std::move(referencia), std::move(acto),   "Tribunal",
        std::move(data),     std::move(tribunal),   std::move(un_org), std::move(especie)};
  };
  // Each notification's reference matches the first movement of its case's first history page.
  world.notifications = {
      unread("1234/21.0T8LSB", "4100231", "Notificação de sentença", "12-05-2025",
             "Comarca de Lisboa", "Juízo Central Cível de Lisboa - Juiz 3",
             "Ação de Processo Comum"),
      unread("89/23.7T8LSB", "4098110", "Notificação para alegações", "06-05-2025",
             "Comarca de Lisboa", "Juízo do Trabalho de Lisboa - Juiz 1",
             "Ação de Processo Comum (Laboral)"),
      unread("2468/20.5T8PRT", "4095502", "Notificação", "30-04-2025", "Comarca do Porto",
             "Juízo Local Cível do Porto - Juiz 2", "Ação de Processo Comum"),
  };
  // The index lives in a shared_ptr that the callback captures. Every copy of the world and its
  // callback therefore shares one map, and that map outlives this function.
  auto contexts =
      std::make_shared<const std::map<std::string, DocumentContext>>(document_contexts(world));
  world.document = [contexts](const WorldMovement& m, std::size_t ordinal) {
    // at() throws std::out_of_range for a movement whose reference is not in the index built
    // above.
    return document_pdf(contexts->at(m.reference), ordinal);
  };
  return world;
}

std::vector<SuggestedCase> suggested_cases() {
  // Each entry holds a court case number, the references already known and a note. 999/25.0T8XXX
  // matches no case in the world.
  return {
      {"1234/21.0T8LSB", {}, "three history pages, unread notification, two lawyers"},
      {"2468/20.5T8PRT", {"4030077"}, "known reference: the history stops there"},
      {"89/23.7T8LSB", {}, "labour case with an unread notification"},
      {"999/25.0T8XXX", {}, "not on the portal: skipped"},
  };
}

void serve_sample_world(testing_support::FakePortal& portal) {
  testing_support::serve_world(portal, sample_world());
  // The cookie carries the fixed testing session value for the whole site and is marked HttpOnly.
  const std::string cookie = std::string(citius::kAuthCookieName) + "=" +
                             std::string(testing_support::kSessionCookieValue) +
                             "; path=/; HttpOnly";
  portal.on("POST", std::string(citius::kLoginPath),
            [cookie](const testing_support::RecordedRequest& request) {
              // Login succeeds only when both form fields equal the demo credentials; it then
              // redirects to the entry path and sets the session cookie. Any other pair returns
              // the login page with an error message.
              if (testing_support::form_value(request.body, "txtUserName") == kDemoUsername &&
                  testing_support::form_value(request.body, "txtUserPass") == kDemoPassword) {
                return Reply::redirect(std::string(citius::kEntradaPath)).set_cookie(cookie);
              }
              testing_support::LoginPage page;
              page.error = "Utilizador ou palavra-passe inválidos.";
              return Reply::html(testing_support::login_page_html(page));
            });
}

}  // namespace demo
