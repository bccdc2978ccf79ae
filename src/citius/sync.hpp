#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "citius/client.hpp"
#include "citius/commands.hpp"
#include "citius/detail.hpp"
#include "citius/error.hpp"
#include "citius/notifications.hpp"
#include "citius/parties.hpp"
#include "common/event_sink.hpp"

namespace citius {

// The name of the event stream of a sync.
inline constexpr std::string_view kSyncEventName = "citius-sync";

// ---------------------------------------------------------------------------------------
// The request of citius_sync.

// One case to synchronise.
struct SyncCaseOptions {
  std::string case_id;            // the page's own id of the case, echoed in every event
  std::string court_case_number;  // the portal's process number
  std::vector<std::string> known_references;  // movements the page already holds

  bool operator==(const SyncCaseOptions&) const = default;
};

// The argument "options" of citius_sync.
struct SyncOptions {
  bool fetch_unread = false;  // documents of unread movements may be downloaded
  std::vector<SyncCaseOptions> cases;

  bool operator==(const SyncOptions&) const = default;
};

// Decodes "options" from its object form {"fetchUnread", "cases"} or its positional form
// [fetchUnread, cases]; each case likewise as {"caseId", "courtCaseNumber",
// "knownReferences"} or [caseId, courtCaseNumber, knownReferences]. Types are strict and
// every key is required; other keys are ignored. Gives the refusal text otherwise.
std::expected<SyncOptions, std::string> decode_sync_options(const nlohmann::json& value);

// Decodes one case, with the same rules.
std::expected<SyncCaseOptions, std::string> decode_sync_case_options(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------
// The event stream "citius-sync".

// One record of the stream; `value` holds exactly one of the twelve kinds.
struct SyncEvent {
  struct Started {};
  struct UnreadNotifications {
    std::vector<NotificationRow> notifications;
  };
  struct CaseStarted {
    std::string case_id;
    std::string court_case_number;
  };
  struct CaseSkipped {
    std::string case_id;
    std::string reason;
  };
  struct CaseHeader {
    std::string case_id;
    citius::CaseHeader header;  // as the case's detail page gives it
  };
  struct Party {
    std::string case_id;
    citius::Party party;  // as the case's parties pages give it
  };
  struct Movement {
    std::string case_id;
    std::string reference;
    std::optional<std::string> occurred_at;
    std::string name;
    std::optional<std::string> destination;
    std::optional<std::string> quality;
    std::optional<std::string> party_name;
    bool is_unread = false;
    bool will_fetch_attachments = false;
  };
  struct Attachment {
    std::string case_id;
    std::string reference;
    std::uint32_t ordinal = 0;
    std::string name;
    std::filesystem::path path;
  };
  struct Warning {
    std::optional<std::string> case_id;  // set when the warning concerns one case
    std::string message;
  };
  struct Error {
    std::optional<std::string> case_id;  // set when the error concerns one case
    std::string message;
  };
  struct CaseFinished {
    std::string case_id;
  };
  struct Done {
    std::uint32_t cases_processed = 0;
    std::uint32_t movements_emitted = 0;
    std::uint32_t attachments_emitted = 0;
  };

  using Value = std::variant<Started, UnreadNotifications, CaseStarted, CaseSkipped, CaseHeader,
                             Party, Movement, Attachment, Warning, Error, CaseFinished, Done>;
  Value value;
};

// The record as compact JSON: "type" first, then the kind's keys in their fixed order,
// optional keys left out when empty (never null). Invalid UTF-8 becomes U+FFFD.
std::string to_json_text(const SyncEvent& event);

namespace sync {
// Serialises the event once and hands it to the sink as "citius-sync". A delivery failure
// is dropped (no log sink is installed) and never reaches the caller.
void emit(EventSink& sink, SyncEvent event);
}  // namespace sync

// ---------------------------------------------------------------------------------------
// The unread index.

// The unread notifications by trimmed process number, in first-seen order.
struct UnreadIndex {
  struct Entry {
    std::string key;                   // trimmed process number; never empty
    std::set<std::string> references;  // non-empty references as read; never empty
  };
  std::vector<Entry> entries;
  // False when the grid could not be read whole: a movement missing from the index may still
  // be unread, so none is known to be read.
  bool complete = true;
};

// Builds the index from the grid rows; rows with a blank process number or an empty
// reference are left out.
UnreadIndex index_unread(const std::vector<NotificationRow>& rows);

// The unread references of one case: every entry whose key equals the number, or whose
// part before its first "-" equals it, or equals the number's part before its first "-"
// (trimmed, ASCII case-insensitive).
std::set<std::string> unread_refs_for_case(const UnreadIndex& index,
                                           std::string_view court_case_number);

// ---------------------------------------------------------------------------------------
// The workflow.

// The folder "citius" of the application cache, created when missing. Fails with
// UnexpectedResponse when the cache folder is unknown or the folder cannot be created.
Result<std::filesystem::path> citius_attachments_dir(const commands::AppContext& app);

// How one case ended.
enum class CaseOutcome { Processed, Skipped };

// Syncs one case: finds it, reports header, parties and new movements (oldest first) and
// downloads the documents it may fetch (a movement's documents only when it is known to be
// read, or when `fetch_unread` allows unread ones), raising the two counters. Gives Skipped after a
// "caseSkipped"; fails when the search or the history walk fails.
Result<CaseOutcome> sync_one_case(const commands::AppContext& app, CitiusClient& client,
                                  const SyncCaseOptions& case_options, const UnreadIndex& unread,
                                  const std::filesystem::path& attachments_dir, bool fetch_unread,
                                  std::uint32_t& movements_emitted,
                                  std::uint32_t& attachments_emitted);

// Runs a whole sync on the locked client, streaming "citius-sync" events. Fails only when
// the attachments folder or the portal session cannot be had.
Result<void> run_sync(const commands::AppContext& app, CitiusClient& client,
                      const SyncOptions& options);

}  // namespace citius
