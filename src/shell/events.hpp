#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.hpp"
#include "services/service.hpp"

namespace dossarim::shell {

// The services' types that this part of the shell works with.
using services::Json;

// Event names the page may listen to: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// The page's event listeners and the ordered road of events to them.
//
// Listener bookkeeping and delivery happen on the main thread; `emit` may be called from any
// thread and only queues the event, so events reach the page in the order of the emit calls.
// The listeners of an event are read when it is delivered.
class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // Hands one event to the page: its name, the JSON text of its [[eventId, handlerId], ...]
  // targets and the JSON text of its payload. Main thread.
  using Deliver = std::function<void(const std::string& event, const std::string& targets,
                                     const std::string& payload)>;

  static std::shared_ptr<EventHub> create(Deliver deliver);

  // Registers the page handler `handler_id` for `event`; gives the listener's event id.
  std::uint64_t listen(std::string event, std::uint64_t handler_id);
  // Removes a listener; unknown ids are ignored.
  void unlisten(std::string_view event, std::uint64_t event_id);
  // Forgets every listener (the page was replaced).
  void clear();
  // Number of listeners of `event`.
  std::size_t listener_count(std::string_view event) const;

  // Queues an event whose payload is already JSON text. Any thread.
  void emit(std::string event, std::string payload_json);
  // Serializes `payload` once and queues it. Any thread.
  void emit(std::string event, const Json& payload);

  // Delivers now to the current listeners (nothing when there are none). Main thread.
  void deliver_now(const std::string& event, const std::string& payload_json);

 private:
  explicit EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

  struct Listener {
    std::uint64_t event_id;
    std::uint64_t handler_id;
  };

  Deliver deliver_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  std::uint64_t next_event_id_ = 1;
};

// The core's event sink, delivering through an EventHub.
class HubEventSink final : public common::EventSink {
 public:
  explicit HubEventSink(std::weak_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  std::expected<void, std::string> deliver(std::string_view event, std::string_view json) override;

 private:
  std::weak_ptr<EventHub> hub_;
};

}  // namespace dossarim::shell
