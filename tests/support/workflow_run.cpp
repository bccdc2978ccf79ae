/*
 * Sets up one workflow run against the fake portal and makes its event lines comparable between
 * runs. The constructor serves the world, then saves fixed test credentials or clears stored ones,
 * then creates the client; each failure throws. Lines come back with run-specific parts masked.
 */
#include "support/workflow_run.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "citius/secrets.hpp"

namespace testing_support {

namespace {

// Searching resumes after the inserted text, so a replacement containing `from` is not rewritten
// again; an empty `from` would match forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// app_ may use temp_ and sink_ here because both are declared before it and are already
// constructed.
WorkflowRun::WorkflowRun(const World& world, Credentials credentials)
    : app_{sink_, temp_.path() / "cache" / "tech.tolvane.dossarim"} {
  serve_world(portal_, world);
  if (credentials == Credentials::Stored) {
    auto saved = citius::secrets::save({"advogada@exemplo.pt", "s3gredo-de-teste"});
    if (!saved) throw std::runtime_error("cannot store test credentials: " + saved.error().message);
  } else if (auto cleared = citius::secrets::clear(); !cleared) {
    throw std::runtime_error("cannot clear test credentials: " + cleared.error().message);
  }
  auto client = citius::CitiusClient::create(portal_.client_settings());
  if (!client) throw std::runtime_error("cannot create client: " + client.error().message);
  state_ = std::make_unique<citius::CitiusState>(std::move(*client));
}

std::vector<std::string> WorkflowRun::stream(std::string_view event) const {
  // Keeps the prefix and ".pdf" and masks only the six random characters, e.g.
  // citius-3-1-aB9xQ2.pdf becomes citius-3-1-XXXXXX.pdf.
  static const std::regex random_part(R"((citius-[0-9]+-[0-9]+-)[A-Za-z0-9]{6}(\.pdf))");
  std::vector<std::string> out;
  for (auto line : sink_.lines(event)) {
    replace_all(line, cache_dir().string(), "$CACHE");
    replace_all(line, portal_.origin(), "$ORIGIN");
    out.push_back(std::regex_replace(line, random_part, "$1XXXXXX$2"));
  }
  return out;
}

void expect_same_stream(const std::vector<std::string>& actual,
                        const std::vector<std::string>& expected) {
  // Only the shared prefix is compared pairwise; at most one of the two loops below then reports
  // surplus lines.
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "at event " << i;
  }
  for (std::size_t i = common; i < actual.size(); ++i) {
    ADD_FAILURE() << "unexpected event " << i << ": " << actual[i];
  }
  for (std::size_t i = common; i < expected.size(); ++i) {
    ADD_FAILURE() << "missing event " << i << ": " << expected[i];
  }
}

}  // namespace testing_support
