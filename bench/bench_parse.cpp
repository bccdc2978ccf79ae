// Parse throughput of each page reader on large portal-shaped pages, against the bare HTML
// parse of the same page (Document::parse). After the usual Google Benchmark output, a table
// gives each reader's time as a multiple of the bare parse: the cost of the reader's own
// selections and text handling on top of building the tree.
//
//   build/release-bench/bench/bench_parse [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "citius/detail.hpp"
#include "citius/historico.hpp"
#include "citius/html.hpp"
#include "citius/notifications.hpp"
#include "citius/parties.hpp"
#include "citius/processos.hpp"
#include "pages.hpp"

namespace {

// One reader on one page: `read` gives the number of records found, which must equal
// `expected` (a reader that finds nothing would look fast for the wrong reason).
struct Case {
  std::string name;
  std::string page;
  bool fragment = false;
  std::size_t expected = 0;
  std::function<std::size_t(const std::string&)> read;
};

std::vector<Case> make_cases() {
  using namespace citius;
  std::vector<Case> cases;
  cases.push_back({"historico_100KB_20rows", bench::history_page(20, 88 * 1024), false, 20,
                   [](const std::string& p) { return parse_historico_page(p).rows.size(); }});
  cases.push_back({"historico_500rows", bench::history_page(500, 20 * 1024), false, 500,
                   [](const std::string& p) { return parse_historico_page(p).rows.size(); }});
  cases.push_back({"notifications_200rows", bench::notifications_page(200, 20 * 1024), false, 200,
                   [](const std::string& p) { return parse_notifications_grid(p).size(); }});
  cases.push_back(
      {"case_header_60KB", bench::case_detail_page(60 * 1024), false, 1, [](const std::string& p) {
         auto header = parse_case_header(p);
         return header && header->court ? std::size_t{1} : std::size_t{0};
       }});
  cases.push_back({"parties_tree_300", bench::parties_tree_page(100), false, 300,
                   [](const std::string& p) { return parse_intervenientes_tree(p).size(); }});
  cases.push_back({"party_detail_30KB", bench::party_detail_page(30 * 1024), false, 5,
                   [](const std::string& p) { return parse_party_detail(p).contacts.size(); }});
  cases.push_back({"processos_page_20courts", bench::processos_page(20, 60 * 1024), false, 20,
                   [](const std::string& p) { return parse_tree_spans(p, "court").size(); }});
  cases.push_back({"tree_fragment_500", bench::tree_fragment(500, "process"), true, 500,
                   [](const std::string& p) { return parse_tree_spans(p, "process").size(); }});
  return cases;
}

void bare_parse(benchmark::State& state, const Case* c) {
  for (auto _ : state) {
    auto document = c->fragment ? citius::html::Document::parse_fragment(c->page)
                                : citius::html::Document::parse(c->page);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->page.size()));
}

void reader(benchmark::State& state, const Case* c) {
  if (std::size_t found = c->read(c->page); found != c->expected) {
    state.SkipWithError(("reader found " + std::to_string(found) + " records, expected " +
                         std::to_string(c->expected))
                            .c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(c->read(c->page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->page.size()));
  state.counters["page_KB"] = static_cast<double>(c->page.size()) / 1024.0;
}

// Keeps the CPU time per iteration of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      cpu_ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  void print_ratios(const std::vector<Case>& cases) const {
    std::printf("\n%-26s %12s %12s %8s\n", "page", "html (us)", "reader (us)", "ratio");
    for (const Case& c : cases) {
      auto html = cpu_ns_.find("html/" + c.name);
      auto read = cpu_ns_.find("reader/" + c.name);
      if (html == cpu_ns_.end() || read == cpu_ns_.end()) continue;
      // Adjusted times are in the benchmarks' unit (microseconds, set below).
      std::printf("%-26s %12.1f %12.1f %8.2f\n", c.name.c_str(), html->second, read->second,
                  read->second / html->second);
    }
  }

 private:
  std::map<std::string, double> cpu_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Case> cases = make_cases();
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(("html/" + c.name).c_str(), bare_parse, &c)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("reader/" + c.name).c_str(), reader, &c)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(cases);
  benchmark::Shutdown();
  return 0;
}
