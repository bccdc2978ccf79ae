#pragma once

// An EventSink for tests: keeps every delivered record, in delivery order, and can be told
// to refuse deliveries the way a shell with a broken page would, or to throw as a faulty
// shell might.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.hpp"

namespace testing_support {

class CollectingSink : public dossarim::common::EventSink {
 public:
  struct Delivery {
    std::string event;
    std::string json;
  };

  std::expected<void, std::string> deliver(std::string_view event, std::string_view json) override;

  // Every record handed over so far (refused ones included), in order.
  std::vector<Delivery> deliveries() const;
  // The JSON texts handed over under one event name, in order.
  std::vector<std::string> lines(std::string_view event) const;
  // From now on every delivery is refused with "webview is gone" (after being recorded).
  void refuse_deliveries(bool refuse);
  // From now on every delivery throws std::runtime_error (after being recorded).
  void throw_on_deliveries(bool throw_instead);

 private:
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  bool refuse_ = false;
  bool throw_ = false;
};

}  // namespace testing_support
