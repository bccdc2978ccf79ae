/*
 * Answers every command of one group with a failure naming that group and the command;
 * make_unsupported_service builds such a service for the given group name, which it keeps and
 * reports as its group.
 */
#include "services/unsupported_service.hpp"

namespace dossarim::services {
namespace {

class UnsupportedService : public Service {
 public:
  explicit UnsupportedService(std::string group) : group_(std::move(group)) {}
  std::string_view group() const override { return group_; }
  // The request's arguments are ignored, and the failure is sent before handle returns.
  void handle(std::string_view name, const Request&, Responder respond) override {
    respond(std::unexpected(
        Json("plugin:" + group_ + "|" + std::string(name) + " is not supported on this platform")));
  }

 private:
  std::string group_;
};

}  // namespace

std::unique_ptr<Service> make_unsupported_service(std::string group) {
  return std::make_unique<UnsupportedService>(std::move(group));
}

}  // namespace dossarim::services
