/*
 * Records every delivery under one mutex, so threads delivering and a test reading at the same
 * time see one consistent list; deliveries(), lines() and both switches take the same lock. Each
 * record is appended before the throw and refusal checks, so a failed delivery still shows up.
 * When both switches are on, the throw wins.
 */
#include "support/collecting_sink.hpp"

#include <stdexcept>

namespace testing_support {

std::expected<void, std::string> CollectingSink::deliver(std::string_view event,
                                                         std::string_view json) {
  std::lock_guard lock(mutex_);
  deliveries_.push_back({std::string(event), std::string(json)});
  if (throw_) throw std::runtime_error("webview crashed");
  if (refuse_) return std::unexpected(std::string("webview is gone"));
  return {};
}

std::vector<CollectingSink::Delivery> CollectingSink::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<std::string> CollectingSink::lines(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& delivery : deliveries_) {
    if (delivery.event == event) out.push_back(delivery.json);
  }
  return out;
}

void CollectingSink::refuse_deliveries(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

void CollectingSink::throw_on_deliveries(bool throw_instead) {
  std::lock_guard lock(mutex_);
  throw_ = throw_instead;
}

}  // namespace testing_support
