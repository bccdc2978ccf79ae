#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "citius/client.hpp"
#include "citius/event_sink.hpp"

namespace citius {

// A mutual exclusion that serves waiters strictly in arrival order (ticket lock).
class FifoMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The managed state: the one CitiusClient behind the FIFO client lock.
class CitiusState {
 public:
  explicit CitiusState(std::unique_ptr<CitiusClient> client);

  // Exclusive access to the client until the guard goes out of scope.
  class Guard {
   public:
    explicit Guard(CitiusState& state);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    CitiusClient& client() { return *state_.client_; }
    CitiusClient* operator->() { return state_.client_.get(); }

   private:
    CitiusState& state_;
  };

  // Waits (with no time limit) for the client lock; callers wait in arrival order.
  Guard lock_client() { return Guard(*this); }

 private:
  FifoMutex lock_;
  std::unique_ptr<CitiusClient> client_;
};

namespace commands {

using Json = nlohmann::json;
// A command's outcome: the success reply, or the failure value (a JSON string).
using CommandResult = std::expected<Json, Json>;

// Everything a command body may need from the running application.
struct AppContext {
  EventSink& events;
  std::filesystem::path app_cache_dir;  // $XDG_CACHE_HOME/tech.tolvane.dossarim
};

}  // namespace commands

// ---------------------------------------------------------------------------------------
// The two workflow commands. Each holds the client lock for its whole run and replies after
// releasing it: JSON null, or the failure's message as a JSON string.

struct SyncOptions;  // citius/sync.hpp

namespace commands {

// Body of citius_sync, after the shell decoded "options" with decode_sync_options. Streams
// "citius-sync"; fails with the attachments-folder or session error.
CommandResult citius_sync(const AppContext& app, CitiusState& state, const SyncOptions& options);

// Body of citius_import_active_processes (it takes no arguments). Streams "citius-import";
// fails with the session or listing error.
CommandResult citius_import_active_processes(const AppContext& app, CitiusState& state);

}  // namespace commands
}  // namespace citius
