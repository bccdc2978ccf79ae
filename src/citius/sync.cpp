#include "citius/sync.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "citius/detail.hpp"
#include "citius/historico.hpp"
#include "citius/html.hpp"
#include "citius/portal_pages.hpp"
#include "citius/processos.hpp"

namespace citius {

using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Decoding the request. The refusal texts follow one pattern: "invalid type: <found>,
// expected <wanted>", "invalid length <n>, expected <wanted>" and "missing field `<key>`".

namespace {

template <typename T>
using Decoded = std::expected<T, std::string>;

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::unexpected<std::string> invalid_type(const nlohmann::json& found, std::string_view wanted) {
  return std::unexpected("invalid type: " + describe_found(found) + ", expected " +
                         std::string(wanted));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view wanted) {
  return std::unexpected("invalid length " + std::to_string(length) + ", expected " +
                         std::string(wanted));
}

Decoded<bool> decode_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Decoded<std::string> decode_string(const nlohmann::json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Decoded<std::vector<std::string>> decode_strings(const nlohmann::json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = decode_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

Decoded<std::vector<SyncCaseOptions>> decode_cases(const nlohmann::json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<SyncCaseOptions> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto one = decode_sync_case_options(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// One field of a record: its key and how to decode it into the record.
template <typename Record>
struct FieldDecoder {
  const char* key;
  Decoded<void> (*decode)(const nlohmann::json& value, Record& into);
};

template <typename Record, std::size_t N>
Decoded<Record> decode_record(const nlohmann::json& value, std::string_view name,
                              const std::array<FieldDecoder<Record>, N>& fields) {
  const std::string record = "struct " + std::string(name);
  Record out{};
  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        return invalid_length(i, record + " with " + std::to_string(N) + " elements");
      }
      if (auto done = fields[i].decode(value[i], out); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    if (value.size() > N) return invalid_length(value.size(), "fewer elements in array");
    return out;
  }
  if (!value.is_object()) return invalid_type(value, record);
  for (const auto& field : fields) {
    auto found = value.find(field.key);
    if (found == value.end()) continue;
    if (auto done = field.decode(*found, out); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  for (const auto& field : fields) {
    if (!value.contains(field.key)) {
      return std::unexpected("missing field `" + std::string(field.key) + "`");
    }
  }
  return out;
}

template <typename T, typename Record>
Decoded<void> store(Decoded<T> decoded, T Record::*member, Record& into) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  into.*member = std::move(*decoded);
  return {};
}

const std::array<FieldDecoder<SyncOptions>, 2> kSyncOptionsFields{{
    {"fetchUnread",
     [](const nlohmann::json& v, SyncOptions& o) {
       return store(decode_bool(v), &SyncOptions::fetch_unread, o);
     }},
    {"cases", [](const nlohmann::json& v,
                 SyncOptions& o) { return store(decode_cases(v), &SyncOptions::cases, o); }},
}};

const std::array<FieldDecoder<SyncCaseOptions>, 3> kSyncCaseOptionsFields{{
    {"caseId",
     [](const nlohmann::json& v, SyncCaseOptions& o) {
       return store(decode_string(v), &SyncCaseOptions::case_id, o);
     }},
    {"courtCaseNumber",
     [](const nlohmann::json& v, SyncCaseOptions& o) {
       return store(decode_string(v), &SyncCaseOptions::court_case_number, o);
     }},
    {"knownReferences",
     [](const nlohmann::json& v, SyncCaseOptions& o) {
       return store(decode_strings(v), &SyncCaseOptions::known_references, o);
     }},
}};

}  // namespace

std::expected<SyncOptions, std::string> decode_sync_options(const nlohmann::json& value) {
  return decode_record(value, "SyncOptions", kSyncOptionsFields);
}

std::expected<SyncCaseOptions, std::string> decode_sync_case_options(const nlohmann::json& value) {
  return decode_record(value, "SyncCaseOptions", kSyncCaseOptionsFields);
}

// ---------------------------------------------------------------------------------------
// Writing events.

namespace {

void put_optional(OrderedJson& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

OrderedJson tagged(const char* type) {
  OrderedJson out = OrderedJson::object();
  out["type"] = type;
  return out;
}

struct SyncEventWriter {
  OrderedJson operator()(const SyncEvent::Started&) const { return tagged("started"); }

  OrderedJson operator()(const SyncEvent::UnreadNotifications& e) const {
    OrderedJson out = tagged("unreadNotifications");
    OrderedJson rows = OrderedJson::array();
    for (const auto& row : e.notifications) rows.push_back(to_json(row));
    out["notifications"] = std::move(rows);
    return out;
  }

  OrderedJson operator()(const SyncEvent::CaseStarted& e) const {
    OrderedJson out = tagged("caseStarted");
    out["caseId"] = e.case_id;
    out["courtCaseNumber"] = e.court_case_number;
    return out;
  }

  OrderedJson operator()(const SyncEvent::CaseSkipped& e) const {
    OrderedJson out = tagged("caseSkipped");
    out["caseId"] = e.case_id;
    out["reason"] = e.reason;
    return out;
  }

  OrderedJson operator()(const SyncEvent::CaseHeader& e) const {
    OrderedJson out = tagged("caseHeader");
    out["caseId"] = e.case_id;
    put_optional(out, "court", e.header.court);
    put_optional(out, "courtSection", e.header.court_section);
    put_optional(out, "species", e.header.species);
    put_optional(out, "actionValue", e.header.action_value);
    put_optional(out, "filedAt", e.header.filed_at);
    return out;
  }

  OrderedJson operator()(const SyncEvent::Party& e) const {
    OrderedJson out = tagged("party");
    const citius::Party& party = e.party;
    out["caseId"] = e.case_id;
    out["role"] = party.role;
    out["name"] = party.name;
    put_optional(out, "taxId", party.tax_id);
    out["citiusIntervenienteId"] = party.citius_interveniente_id;
    put_optional(out, "parentCitiusIntervenienteId", party.parent_citius_interveniente_id);
    OrderedJson contacts = OrderedJson::array();
    for (const auto& contact : party.contacts) contacts.push_back(to_json(contact));
    out["contacts"] = std::move(contacts);
    put_optional(out, "email", party.email);
    return out;
  }

  OrderedJson operator()(const SyncEvent::Movement& e) const {
    OrderedJson out = tagged("movement");
    out["caseId"] = e.case_id;
    out["reference"] = e.reference;
    put_optional(out, "occurredAt", e.occurred_at);
    out["name"] = e.name;
    put_optional(out, "destination", e.destination);
    put_optional(out, "quality", e.quality);
    put_optional(out, "partyName", e.party_name);
    out["isUnread"] = e.is_unread;
    out["willFetchAttachments"] = e.will_fetch_attachments;
    return out;
  }

  OrderedJson operator()(const SyncEvent::Attachment& e) const {
    OrderedJson out = tagged("attachment");
    out["caseId"] = e.case_id;
    out["reference"] = e.reference;
    out["ordinal"] = e.ordinal;
    out["name"] = e.name;
    out["path"] = e.path.string();  // invalid UTF-8 is replaced when the text is dumped
    return out;
  }

  OrderedJson operator()(const SyncEvent::Warning& e) const {
    OrderedJson out = tagged("warning");
    put_optional(out, "caseId", e.case_id);
    out["message"] = e.message;
    return out;
  }

  OrderedJson operator()(const SyncEvent::Error& e) const {
    OrderedJson out = tagged("error");
    put_optional(out, "caseId", e.case_id);
    out["message"] = e.message;
    return out;
  }

  OrderedJson operator()(const SyncEvent::CaseFinished& e) const {
    OrderedJson out = tagged("caseFinished");
    out["caseId"] = e.case_id;
    return out;
  }

  OrderedJson operator()(const SyncEvent::Done& e) const {
    OrderedJson out = tagged("done");
    out["casesProcessed"] = e.cases_processed;
    out["movementsEmitted"] = e.movements_emitted;
    out["attachmentsEmitted"] = e.attachments_emitted;
    return out;
  }
};

}  // namespace

std::string to_json_text(const SyncEvent& event) {
  return std::visit(SyncEventWriter{}, event.value)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace sync {

void emit(EventSink& sink, SyncEvent event) {
  const std::string text = to_json_text(event);
  // Nobody listens for the failure: the program installs no log sink, so the warning
  // ("failed to emit citius-sync event: ...") would be dropped anyway.
  deliver_and_forget(sink, kSyncEventName, text);
}

}  // namespace sync

// ---------------------------------------------------------------------------------------
// The unread index.

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The text before the first "-", trimmed; absent when there is no "-".
std::optional<std::string> part_before_hyphen(std::string_view text) {
  const auto hyphen = text.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  return trim(text.substr(0, hyphen));
}

bool key_matches_case(std::string_view key, std::string_view number) {
  if (equal_ignoring_ascii_case(key, number)) return true;
  if (auto prefix = part_before_hyphen(key); prefix && equal_ignoring_ascii_case(*prefix, number)) {
    return true;
  }
  if (auto prefix = part_before_hyphen(number); prefix && equal_ignoring_ascii_case(key, *prefix)) {
    return true;
  }
  return false;
}

}  // namespace

UnreadIndex index_unread(const std::vector<NotificationRow>& rows) {
  UnreadIndex index;
  for (const auto& row : rows) {
    std::string key = trim(row.processo);
    if (key.empty() || row.referencia.empty()) continue;
    auto entry = std::find_if(index.entries.begin(), index.entries.end(),
                              [&](const UnreadIndex::Entry& e) { return e.key == key; });
    if (entry != index.entries.end()) {
      entry->references.insert(row.referencia);
    } else {
      index.entries.push_back({std::move(key), {row.referencia}});
    }
  }
  return index;
}

std::set<std::string> unread_refs_for_case(const UnreadIndex& index,
                                           std::string_view court_case_number) {
  const std::string number = trim(court_case_number);
  std::set<std::string> refs;
  for (const auto& entry : index.entries) {
    if (key_matches_case(entry.key, number)) {
      refs.insert(entry.references.begin(), entry.references.end());
    }
  }
  return refs;
}

// ---------------------------------------------------------------------------------------
// The attachments folder.

Result<std::filesystem::path> citius_attachments_dir(const commands::AppContext& app) {
  if (app.app_cache_dir.empty()) {
    return unexpected_response("failed to resolve app cache dir: no cache directory is known");
  }
  std::filesystem::path dir = app.app_cache_dir / "citius";
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (!error && !std::filesystem::is_directory(dir, error)) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    return unexpected_response("failed to create citius attachments dir: " + error.message());
  }
  return dir;
}

// ---------------------------------------------------------------------------------------
// One case.

namespace {

// Sends the events of one case, each carrying its id.
class CaseEvents {
 public:
  CaseEvents(EventSink& sink, std::string_view case_id) : sink_(sink), case_id_(case_id) {}

  template <typename Kind>
  void send(Kind kind) {
    kind.case_id = case_id_;
    sync::emit(sink_, SyncEvent{std::move(kind)});
  }
  void warn(std::string message) { send(SyncEvent::Warning{{}, std::move(message)}); }

 private:
  EventSink& sink_;
  std::string case_id_;
};

// The case detail page. The error page is judged before the status and has a text of its
// own; read as a header, the sign-in page would refuse the case as missing its labels.
constexpr PageExpectation kCaseDetailPage{
    .page_name = "dp.aspx",
    .status = StatusRule::JudgedAfterPortalPages,
    .own_text = [](ReplyFault fault, const TextResponse& reply) -> std::optional<CitiusError> {
      if (fault != ReplyFault::ErrorPage) return std::nullopt;
      return CitiusError{CitiusErrorCode::UnexpectedResponse,
                         "dp.aspx redirected to error at " + reply.final_url};
    },
};

Result<html::Document> fetch_case_detail_page(CitiusClient& client, const ProcessRef& process) {
  const std::string address = std::string(kCaseDetailPath) +
                              "?ID=" + encode_page_url_value(process.id) +
                              "&UNO=" + encode_page_url_value(process.uno);
  auto page = fetch_page(client, address, kCaseDetailPage);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::move(*page->document);
}

// Reports the header; gives false when the page refuses the case (after its "caseSkipped").
bool report_header(CaseEvents& events, CitiusClient& client, const ProcessRef& process) {
  auto page = fetch_case_detail_page(client, process);
  if (!page) {
    events.warn("failed to fetch case header: " + page.error().message);
    return true;
  }
  auto header = parse_case_header(*page);
  if (!header) {
    events.send(SyncEvent::CaseSkipped{{}, std::move(header.error())});
    return false;
  }
  events.send(SyncEvent::CaseHeader{{}, std::move(*header)});
  return true;
}

void report_parties(CaseEvents& events, CitiusClient& client, const ProcessRef& process) {
  auto parties = fetch_parties(client, process.id, process.uno);
  if (!parties) {
    events.warn("failed to fetch parties: " + parties.error().message);
    return;
  }
  for (auto& party : *parties) {
    events.send(SyncEvent::Party{{}, std::move(party)});
  }
}

// The distinct messages of what failed, in order, joined by "; ".
std::string failure_messages(const MovementDocuments& documents) {
  std::vector<std::string> messages;
  const auto add = [&](const std::string& message) {
    if (std::ranges::find(messages, message) == messages.end()) messages.push_back(message);
  };
  for (const FailedDocument& document : documents.failed) add(document.error.message);
  if (documents.failure) add(documents.failure->message);
  std::string joined;
  for (const std::string& message : messages) {
    if (!joined.empty()) joined += "; ";
    joined += message;
  }
  return joined;
}

// Drops from `documents.saved` every document whose file did not reach the disk (its file is
// gone then) and lists it as failed. Waits until the files that did are on disk.
void keep_what_reached_the_disk(MovementDocuments& documents) {
  std::vector<DownloadedAttachment> on_disk;
  for (DownloadedAttachment& document : documents.saved) {
    if (auto flushed = document.durable.wait(); flushed) {
      on_disk.push_back(std::move(document));
    } else {
      documents.failed.push_back(FailedDocument{std::move(document.name), flushed.error()});
    }
  }
  documents.saved = std::move(on_disk);
}

// Reports what the download of one movement's documents gave: every saved document (on disk
// already), then what failed. With nothing saved that is one warning for the movement; next to
// saved documents each failed document gets its own, and a crawl that ended early one more.
void report_movement_documents(CaseEvents& events, const std::string& reference,
                               MovementDocuments documents, std::uint32_t& attachments_emitted) {
  const std::string failed_movement = "failed to download attachments for " + reference + ": ";
  if (documents.saved.empty()) {
    if (documents.failed.empty() && !documents.failure) {
      events.warn("movement " + reference +
                  " has a Doc link but attachments were not downloadable");
    } else {
      events.warn(failed_movement + failure_messages(documents));
    }
    return;
  }
  for (auto& document : documents.saved) {
    events.send(SyncEvent::Attachment{
        {}, reference, document.ordinal, std::move(document.name), std::move(document.path)});
    ++attachments_emitted;
  }
  for (const FailedDocument& document : documents.failed) {
    events.warn("failed to download document " + document.name + " of movement " + reference +
                ": " + document.error.message);
  }
  if (documents.failure) events.warn(failed_movement + documents.failure->message);
}

// One movement to report: its "movement" event and, when they were to be fetched, its
// documents.
struct MovementReport {
  SyncEvent::Movement movement;
  std::optional<MovementDocuments> documents;

  // Whether reporting it waits for files to reach the disk.
  bool waits_for_disk() const { return documents && !documents->saved.empty(); }
};

// The counters of the run that reporting raises.
struct ReportCounters {
  std::uint32_t& movements_emitted;
  std::uint32_t& attachments_emitted;
};

// Sends a movement's events together: its "movement", its "attachment" events and its
// warnings, once its files are on disk. A run that ends before leaves the movement unreported,
// so the page does not hold it as known and the next sync fetches it again.
void report_movement(CaseEvents& events, MovementReport report, const ReportCounters& counters) {
  if (report.documents) keep_what_reached_the_disk(*report.documents);
  const std::string reference = report.movement.reference;
  events.send(std::move(report.movement));
  ++counters.movements_emitted;
  if (report.documents) {
    report_movement_documents(events, reference, std::move(*report.documents),
                              counters.attachments_emitted);
  }
}

// Reports a case's movements in their order. A movement whose files are still on their way to
// the disk is reported from a thread of the reporter's own as soon as they are there, while the
// sync goes on with the next movement's requests; at most one movement waits so, which keeps
// the disk at most one movement behind the portal. The others are reported at once.
class MovementReporter {
 public:
  MovementReporter(CaseEvents& events, ReportCounters counters)
      : events_(events), counters_(counters) {}
  ~MovementReporter() { finish(); }
  MovementReporter(const MovementReporter&) = delete;
  MovementReporter& operator=(const MovementReporter&) = delete;

  // Reports the movement after every movement handed over before it; first waits until those
  // are reported.
  void report(MovementReport report) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !waiting_; });
    if (report.waits_for_disk() && start_thread()) {
      waiting_ = std::move(report);
      lock.unlock();
      work_.notify_one();
      return;
    }
    lock.unlock();
    report_movement(events_, std::move(report), counters_);
  }

  // Returns once every movement handed over is reported.
  void finish() {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return !waiting_; });
      closing_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The thread, started on first use; false when none can be had (reports are made at once).
  bool start_thread() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [this] { return waiting_ || closing_; });
      if (!waiting_) return;
      // The movement stays counted as waiting until its events are out.
      MovementReport report = std::move(*waiting_);
      lock.unlock();
      report_movement(events_, std::move(report), counters_);
      lock.lock();
      waiting_.reset();
      idle_.notify_all();
    }
  }

  CaseEvents& events_;
  ReportCounters counters_;
  std::mutex mutex_;
  std::condition_variable work_;  // a movement to report, or closing
  std::condition_variable idle_;  // no movement waiting any more
  std::optional<MovementReport> waiting_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace

Result<CaseOutcome> sync_one_case(const commands::AppContext& app, CitiusClient& client,
                                  const SyncCaseOptions& case_options, const UnreadIndex& unread,
                                  const std::filesystem::path& attachments_dir, bool fetch_unread,
                                  std::uint32_t& movements_emitted,
                                  std::uint32_t& attachments_emitted) {
  CaseEvents events(app.events, case_options.case_id);

  auto found = search_by_process_number(client, case_options.court_case_number);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    events.send(SyncEvent::CaseSkipped{{}, "process not found in CITIUS Processos search"});
    return CaseOutcome::Skipped;
  }
  const ProcessRef& process = **found;

  if (!report_header(events, client, process)) return CaseOutcome::Skipped;
  report_parties(events, client, process);

  const std::set<std::string> known(case_options.known_references.begin(),
                                    case_options.known_references.end());
  const std::set<std::string> unread_refs =
      unread_refs_for_case(unread, case_options.court_case_number);

  auto rows = walk_historico(client, process.id, process.uno, known);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // A movement's documents are fetched before it is reported, and it is reported together
  // with them once their files are on disk, while the next movement's requests run. The events
  // keep their order, and the requests theirs.
  MovementReporter reporter(events, {movements_emitted, attachments_emitted});
  for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
    const bool is_unread = unread_refs.contains(row->reference);
    // Opening a document marks its notification as read on the portal: without the whole
    // grid, no movement is known to be read.
    const bool known_read = !is_unread && unread.complete;
    const bool will_fetch = row->doc_link.has_value() && (known_read || fetch_unread);
    std::optional<MovementDocuments> documents;
    if (will_fetch) {
      documents = download_attachments(client, row->reference, *row->doc_link, attachments_dir);
    }
    reporter.report({SyncEvent::Movement{{},
                                         row->reference,
                                         row->occurred_at,
                                         row->name,
                                         row->destination,
                                         row->quality,
                                         row->party_name,
                                         is_unread,
                                         will_fetch},
                     std::move(documents)});
  }
  reporter.finish();
  return CaseOutcome::Processed;
}

// ---------------------------------------------------------------------------------------
// The run.

namespace {

// The unread index of the run, built from every page of the grid. When the grid cannot be
// read whole: a "warning" (and the index of the rows read before, marked incomplete), and when
// unread documents may not be fetched one more, since then no document is downloaded.
UnreadIndex read_unread_notifications(EventSink& events, CitiusClient& client, bool fetch_unread) {
  UnreadGrid grid = fetch_unread_notifications(client);
  if (!grid.failure) {
    UnreadIndex index = index_unread(grid.rows);
    sync::emit(events, SyncEvent{SyncEvent::UnreadNotifications{std::move(grid.rows)}});
    return index;
  }
  sync::emit(events,
             SyncEvent{SyncEvent::Warning{
                 std::nullopt, "failed to fetch unread notifications: " + grid.failure->message}});
  if (!fetch_unread) {
    sync::emit(events,
               SyncEvent{SyncEvent::Warning{
                   std::nullopt,
                   "documents were not downloaded because the unread notifications could not be "
                   "read (opening a document marks its notification as read)"}});
  }
  UnreadIndex index = index_unread(grid.rows);
  index.complete = false;
  return index;
}

}  // namespace

Result<void> run_sync(const commands::AppContext& app, CitiusClient& client,
                      const SyncOptions& options) {
  EventSink& events = app.events;
  sync::emit(events, SyncEvent{SyncEvent::Started{}});

  auto attachments_dir = citius_attachments_dir(app);
  if (!attachments_dir) return std::unexpected(std::move(attachments_dir.error()));

  if (auto session = client.ensure_session(); !session) {
    sync::emit(events, SyncEvent{SyncEvent::Error{std::nullopt, session.error().message}});
    sync::emit(events, SyncEvent{SyncEvent::Done{}});
    return std::unexpected(std::move(session.error()));
  }

  const UnreadIndex unread = read_unread_notifications(events, client, options.fetch_unread);

  std::uint32_t cases_processed = 0;
  std::uint32_t movements_emitted = 0;
  std::uint32_t attachments_emitted = 0;
  for (const SyncCaseOptions& case_options : options.cases) {
    sync::emit(events, SyncEvent{SyncEvent::CaseStarted{case_options.case_id,
                                                        case_options.court_case_number}});
    auto outcome = sync_one_case(app, client, case_options, unread, *attachments_dir,
                                 options.fetch_unread, movements_emitted, attachments_emitted);
    if (!outcome) {
      sync::emit(events,
                 SyncEvent{SyncEvent::Error{case_options.case_id, outcome.error().message}});
    } else if (*outcome == CaseOutcome::Processed) {
      ++cases_processed;
      sync::emit(events, SyncEvent{SyncEvent::CaseFinished{case_options.case_id}});
    }
  }

  sync::emit(events,
             SyncEvent{SyncEvent::Done{cases_processed, movements_emitted, attachments_emitted}});
  return {};
}

}  // namespace citius
