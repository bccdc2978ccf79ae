#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dossarim::common {

// Where workflow events leave the portal core. The window shell implements it (delivery to
// every listener of the page); tests and benchmarks implement it by collecting JSON lines.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands one serialized record (compact JSON) to every listener of `event`. Must not
  // throw; a delivery failure comes back as its description and never stops a workflow.
  virtual std::expected<void, std::string> deliver(std::string_view event,
                                                   std::string_view json) = 0;
};

// Hands one record to the sink and forgets the outcome: a refused delivery, and even a sink
// that throws against its contract, never reaches the workflow (the program installs no log
// sink, so there is nobody to tell).
inline void deliver_and_forget(EventSink& sink, std::string_view event,
                               std::string_view json) noexcept {
  try {
    (void)sink.deliver(event, json);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a lost event must not end the run
  }
}

}  // namespace dossarim::common
