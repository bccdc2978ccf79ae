#pragma once

// What a workflow test needs around a run: a fake portal serving a world, a real keyring
// entry for the credentials, the managed state with its client, an application context whose
// cache folder lives in the test's own temporary folder, and the collected event lines with
// the run-specific parts (portal origin, cache folder, random file-name parts) made stable.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "citius/commands.hpp"
#include "support/collecting_sink.hpp"
#include "support/fake_portal.hpp"
#include "support/portal_world.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

class WorkflowRun {
 public:
  // Serves `world` and stores the credentials in the keyring unless told otherwise.
  enum class Credentials { Stored, Missing };
  explicit WorkflowRun(const World& world, Credentials credentials = Credentials::Stored);

  citius::CitiusState& state() { return *state_; }
  const citius::commands::AppContext& app() const { return app_; }
  FakePortal& portal() { return portal_; }
  CollectingSink& sink() { return sink_; }
  const std::filesystem::path& cache_dir() const { return app_.app_cache_dir; }

  // The lines of one stream, with the portal origin written "$ORIGIN", the cache folder
  // "$CACHE" and the random part of saved file names "XXXXXX".
  std::vector<std::string> stream(std::string_view event) const;

 private:
  TempDir temp_;
  FakePortal portal_;
  CollectingSink sink_;
  std::unique_ptr<citius::CitiusState> state_;
  citius::commands::AppContext app_;
};

// Compares two streams line by line, reporting the first difference readably.
void expect_same_stream(const std::vector<std::string>& actual,
                        const std::vector<std::string>& expected);

}  // namespace testing_support
