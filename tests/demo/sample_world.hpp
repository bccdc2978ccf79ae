#pragma once

// The sample world of the demo portal: two courts, five active cases with parties and their
// lawyers, case histories over several pages whose documents are small real PDF files, a few
// unread notifications, and the user name and password that the portal accepts.

#include <string>
#include <vector>

#include "support/fake_portal.hpp"
#include "support/portal_world.hpp"

namespace demo {

// The only user name and password the demo portal signs in.
inline constexpr const char* kDemoUsername = "demo";
inline constexpr const char* kDemoPassword = "demo-citius";

// One case the development page offers to synchronise.
struct SuggestedCase {
  std::string court_case_number;
  std::vector<std::string> known_references;
  std::string note;  // what the case shows in a sync
};

// The courts, cases, histories and notifications (documents are made by sample_pdf).
testing_support::World sample_world();

// The cases for the development page's sync form, the last one unknown to the portal.
std::vector<SuggestedCase> suggested_cases();

// Serves the sample world on `portal`; sign-in succeeds only with kDemoUsername and
// kDemoPassword, any other pair gets the portal's sign-in page with its error text.
void serve_sample_world(testing_support::FakePortal& portal);

}  // namespace demo
