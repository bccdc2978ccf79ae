/*
 * Checks event names and implements EventHub, whose listen, unlisten, clear and count calls work
 * on a mutex-guarded map from event name to (event id, handler id) pairs. emit only posts a
 * closure holding a weak pointer onto the main thread, so an event posted to a hub that is
 * destroyed before the closure runs is dropped. deliver_now copies the current listeners under the
 * lock and calls Deliver outside it. HubEventSink routes the core's events into a hub that it does
 * not keep alive.
 */
#include "shell/events.hpp"

#include <algorithm>

#include "shell/main_thread.hpp"

namespace dossarim::shell {

// Only ASCII letters and digits pass, so any non-ASCII byte fails, and an empty name is always
// refused.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::shared_ptr<EventHub> EventHub::create(Deliver deliver) {
  // The constructor is private; shared ownership is required because emit uses weak_from_this.
  return std::shared_ptr<EventHub>(new EventHub(std::move(deliver)));
}

std::uint64_t EventHub::listen(std::string event, std::uint64_t handler_id) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are shared by all events, so an id is unique within one hub.
  const auto id = next_event_id_++;
  listeners_[std::move(event)].push_back({id, handler_id});
  return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase_if(it->second, [&](const Listener& l) { return l.event_id == event_id; });
  // Empty entries are erased so the map keeps only events that have listeners.
  if (it->second.empty()) listeners_.erase(it);
}

void EventHub::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

std::size_t EventHub::listener_count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(event);
  return it == listeners_.end() ? 0 : it->second.size();
}

void EventHub::emit(std::string event, std::string payload_json) {
  post_to_main(
      [weak = weak_from_this(), event = std::move(event), payload = std::move(payload_json)] {
        if (auto hub = weak.lock()) hub->deliver_now(event, payload);
      });
}

void EventHub::emit(std::string event, const Json& payload) {
  // Invalid UTF-8 in strings is replaced rather than making dump throw.
  emit(std::move(event), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void EventHub::deliver_now(const std::string& event, const std::string& payload_json) {
  // The targets take the shape [[3,7],[5,9]], one [eventId, handlerId] pair per listener.
  Json targets = Json::array();
  {
    std::lock_guard lock(mutex_);
    const auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    for (const auto& listener : it->second) {
      targets.push_back(Json::array({listener.event_id, listener.handler_id}));
    }
  }
  // Called outside the lock so Deliver may call listen or unlisten without deadlocking.
  deliver_(event, targets.dump(), payload_json);
}

std::expected<void, std::string> HubEventSink::deliver(std::string_view event,
                                                       std::string_view json) {
  // Any exception from queueing becomes an error result rather than escaping into the core.
  try {
    auto hub = hub_.lock();
    if (!hub) return std::unexpected(std::string("the window is gone"));
    hub->emit(std::string(event), std::string(json));
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(std::string("event not queued: ") + error.what());
  }
}

}  // namespace dossarim::shell
