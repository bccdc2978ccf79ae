/*
 * Turns the portal's list of active processes into a stream of "citius-import" JSON events.
 * run_import emits "started" and then needs a session and the process list. If either fails, it
 * emits "error" and "done" with zero and returns that error. For each process it reads a court
 * case number from the label, fetches the lawyers' e-mail addresses and emits "process"; the final
 * "done" carries how many were emitted. ImportEventWriter builds each event as ordered JSON, and
 * emit serialises it once before handing it to the sink.
 */
#include "citius/import.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "citius/parties.hpp"
#include "citius/processos.hpp"

namespace citius {

namespace {

using OrderedJson = nlohmann::ordered_json;

// "type" is written before any other key, and ordered_json keeps insertion order, so it always
// comes first in the text.
OrderedJson tagged(const char* type) {
  OrderedJson out = OrderedJson::object();
  out["type"] = type;
  return out;
}

struct ImportEventWriter {
  OrderedJson operator()(const ImportEvent::Started&) const { return tagged("started"); }

  OrderedJson operator()(const ImportEvent::Process& e) const {
    OrderedJson out = tagged("process");
    out["courtCaseNumber"] = e.court_case_number;
    out["label"] = e.label;
    out["lawyerEmails"] = e.lawyer_emails;
    return out;
  }

  OrderedJson operator()(const ImportEvent::Warning& e) const {
    OrderedJson out = tagged("warning");
    // With no number set, the key is left out rather than written as null.
    if (e.court_case_number) out["courtCaseNumber"] = *e.court_case_number;
    out["message"] = e.message;
    return out;
  }

  OrderedJson operator()(const ImportEvent::Error& e) const {
    OrderedJson out = tagged("error");
    if (e.court_case_number) out["courtCaseNumber"] = *e.court_case_number;
    out["message"] = e.message;
    return out;
  }

  OrderedJson operator()(const ImportEvent::Done& e) const {
    OrderedJson out = tagged("done");
    out["processesEmitted"] = e.processes_emitted;
    return out;
  }
};

// Ends a run that could not start: "error" with the message, "done" with zero.
Result<void> fail_start(EventSink& events, CitiusError error) {
  import::emit(events, ImportEvent{ImportEvent::Error { std::nullopt, error.message }});
  import::emit(events, ImportEvent{ImportEvent::Done { 0 }});
  return std::unexpected(std::move(error));
}

}  // namespace

std::string to_json_text(const ImportEvent& event) {
  // An indent of -1 gives compact output, and error_handler_t::replace turns invalid UTF-8 in a
  // label or message into U+FFFD instead of throwing.
  return std::visit(ImportEventWriter{}, event.value)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace import {

void emit(EventSink& sink, ImportEvent event) {
  const std::string text = to_json_text(event);
  // No log sink is installed, so the warning about a refused delivery
  // ("failed to emit citius-import event: ...") goes nowhere.
  deliver_and_forget(sink, kImportEventName, text);
}

}  // namespace import

Result<void> run_import(const commands::AppContext& app, CitiusClient& client) {
  EventSink& events = app.events;
  import::emit(events, ImportEvent{ImportEvent::Started {}});

  if (auto session = client.ensure_session(); !session) {
    return fail_start(events, std::move(session.error()));
  }
  auto processes = list_active_processes(client);
  if (!processes) return fail_start(events, std::move(processes.error()));

  std::uint32_t emitted = 0;
  for (const ProcessRef& process : *processes) {
    std::string number = court_case_number_from_label(process.label);
    // A label that yields no number gives a warning and no "process" event, and it is not counted
    // in "done".
    if (number.empty()) {
      import::emit(events, ImportEvent{ImportEvent::Warning {
                     std::nullopt,
                     "skipping process with empty number: " + process.label
                   }});
      continue;
    }
    std::vector<std::string> emails;
    // A failed e-mail fetch does not stop the run: the process is still emitted, with an empty
    // address list, after its warning.
    if (auto found = fetch_mandatario_emails(client, process.id, process.uno)) {
      emails = std::move(*found);
    } else {
      import::emit(
          events, ImportEvent{ImportEvent::Warning {
            number,
            "failed to fetch Mandatário emails for " + number + ": " + found.error().message
          }});
    }
    import::emit(events, ImportEvent{ImportEvent::Process {
                   std::move(number),
                   process.label,
                   std::move(emails)
                 }});
    // Only emitted "process" events are counted, so skipped processes never raise the total.
    ++emitted;
  }

  import::emit(events, ImportEvent{ImportEvent::Done { emitted }});
  return {};
}

}  // namespace citius
