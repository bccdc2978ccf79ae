// The demo portal: the tests' fake HTTPS portal serving the sample world on 127.0.0.1, for
// `bash scripts/run.sh` and the development page's window test.
//
//   dossarim-demo-portal [--reply-delay MS]
//
// Every answer waits MS milliseconds (30 by default, about a second per case synchronised),
// so that a sync's events can be watched as they arrive; tests pass 0.
// Once it accepts connections it prints one line of JSON on standard output:
//   {"portal":"demo","origin":"https://127.0.0.1:PORT","caFile":"/tmp/.../ca.pem",
//    "username":"demo","password":"...","cases":[{"courtCaseNumber":...,...}]}
// and serves until SIGINT, SIGTERM or SIGHUP, or until its parent process ends; then it
// stops and removes its certificate authority. Exit status 1 when it could not start.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "demo/sample_world.hpp"
#include "support/fake_portal.hpp"

namespace {

nlohmann::ordered_json ready_line(const testing_support::FakePortal& portal) {
  nlohmann::ordered_json cases = nlohmann::ordered_json::array();
  for (const auto& c : demo::suggested_cases()) {
    cases.push_back({{"courtCaseNumber", c.court_case_number},
                     {"knownReferences", c.known_references},
                     {"note", c.note}});
  }
  return {{"portal", "demo"},
          {"origin", portal.origin()},
          {"caFile", portal.ca_file()},
          {"username", demo::kDemoUsername},
          {"password", demo::kDemoPassword},
          {"cases", cases}};
}

// Blocks the stop signals in every thread (server threads inherit the mask), so that only
// the wait below receives them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The --reply-delay value, or absent when the arguments are not understood.
std::optional<std::chrono::milliseconds> reply_delay(int argc, char** argv) {
  std::chrono::milliseconds delay{30};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--reply-delay" || i + 1 == argc) return std::nullopt;
    const std::string_view value = argv[++i];
    int ms = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (error != std::errc() || end != value.data() + value.size() || ms < 0) return std::nullopt;
    delay = std::chrono::milliseconds(ms);
  }
  return delay;
}

}  // namespace

int main(int argc, char** argv) {
  const auto delay = reply_delay(argc, argv);
  if (!delay) {
    std::cerr << "usage: dossarim-demo-portal [--reply-delay MS]\n";
    return 2;
  }
  const sigset_t stop = block_stop_signals();
  // A parent that ends without stopping the portal (killed, crashed) still ends it.
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;

  try {
    testing_support::FakePortal portal;
    demo::serve_sample_world(portal);
    portal.delay_every_reply(*delay);
    std::cout << ready_line(portal).dump() << std::endl;
    while (true) {
      // Forget the request log now and then: the portal may serve for days.
      const timespec minute{60, 0};
      if (sigtimedwait(&stop, nullptr, &minute) > 0) break;
      portal.clear_requests();
    }
  } catch (const std::exception& e) {
    std::cerr << "dossarim-demo-portal: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
