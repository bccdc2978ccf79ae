// What reading JSON the shell did not write costs: page bridge messages (a message without the
// key must cost almost nothing, whatever its size) and objects with many members (bridge
// arguments and store files), then, each in a child process of its own, the peak memory of
// the costliest messages under the size bound.
//
//   build/bench/bench/bench_json                  # timings, then peak memory
//   build/bench/bench/bench_json --benchmark_filter=members   # timings only, some of them
//   build/bench/bench/bench_json --peak-only      # peak memory only

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peak_memory.hpp"
#include "services/bounded_json.hpp"
#include "shell/bridge_message.hpp"

#if DOSSARIM_BENCH_SCRIPT_ENGINE
#include <jsc/jsc.h>

#include "shell/script_message.hpp"
#endif

namespace {

using dossarim::services::parse_json_bounded;
using dossarim::shell::BridgeKeys;
using dossarim::shell::kMaxBridgeMessageBytes;
using dossarim::shell::parse_bridge_message;

constexpr std::size_t kMiB = std::size_t{1} << 20;

const std::string kDocumentKey(64, 'd');
const std::string kLaunchKey(64, 'c');
const BridgeKeys kKeys{kLaunchKey, kDocumentKey};

// A request as the page's script writes it, with `args` as its arguments' JSON text.
std::string request(std::string_view args) {
  std::string text = R"({"key":")" + kDocumentKey + R"(","kind":"invoke","command":"echo","args":)";
  text.append(args).append("}");
  return text;
}

// Messages without the key, `size` bytes long, whose first member is almost all of it.
std::string keyless(std::string_view shape, std::size_t size) {
  std::string text;
  text.reserve(size);
  if (shape == "huge_first_name") {
    text = R"({")";
    text.append(size - 6, 'a').append(R"(":1})");
  } else {  // "huge_wrong_key": a key member whose value is almost all of the text
    text = R"({"key":")";
    text.append(size - 10, 'a').append(R"("})");
  }
  return text;
}

// An object of `count` members "m<i>": i, as text.
std::string members(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

void refuse_keyless(benchmark::State& state, std::string shape, std::size_t size) {
  const std::string text = keyless(shape, size);
  for (auto _ : state) {
    auto parsed = parse_bridge_message(text, kKeys);
    if (parsed || parsed.error() != dossarim::shell::MessageFault::WrongKey) {
      state.SkipWithError("the message was not refused as keyless");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["MiB"] = static_cast<double>(size) / kMiB;
}

#if DOSSARIM_BENCH_SCRIPT_ENGINE
// A message as WebKit hands it to the shell: a string value of a script context of its own.
class EngineText {
 public:
  explicit EngineText(const std::string& text) : context_(jsc_context_new()) {
    g_autoptr(GBytes) bytes = g_bytes_new_static(text.data(), text.size());
    value_ = jsc_value_new_string_from_bytes(context_, bytes);
  }
  ~EngineText() {
    g_object_unref(value_);
    g_object_unref(context_);
  }
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;
  JSCValue* value() const { return value_; }

 private:
  JSCContext* context_;
  JSCValue* value_;
};

// What the shell does with a message without the key, from the engine's value on.
void refuse_keyless_in_engine(benchmark::State& state, std::string shape, std::size_t size) {
  std::optional<EngineText> value;
  {
    const std::string text = keyless(shape, size);
    value.emplace(text);
  }
  for (auto _ : state) {
    auto read = dossarim::shell::read_script_message(value->value(), kKeys);
    if (read || read.error() != dossarim::shell::MessageFault::WrongKey) {
      state.SkipWithError("the message was not refused as keyless");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  state.counters["MiB"] = static_cast<double>(size) / kMiB;
}
#endif

void read_members_message(benchmark::State& state, std::size_t count) {
  const std::string text = request(members(count));
  for (auto _ : state) {
    auto parsed = parse_bridge_message(text, kKeys);
    if (!parsed) {
      state.SkipWithError("the message was refused");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / kMiB;
}

void read_members_json(benchmark::State& state, std::size_t count) {
  const std::string text = members(count);
  for (auto _ : state) {
    auto read = parse_json_bounded(text);
    if (!read || read->size() != count) {
      state.SkipWithError("the object was not read whole");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / kMiB;
}

// --- Peak memory of the costliest messages under the size bound -------------------------

// Arguments `before` + "[item,item,...]" + `after`, with as many items as keep the whole
// request just under the size bound.
std::string filled_array(std::string_view before, std::string_view item, std::string_view after) {
  const std::size_t room =
      kMaxBridgeMessageBytes - request("").size() - before.size() - after.size() - 2;
  std::string args(before);
  args.reserve(kMaxBridgeMessageBytes);
  args += '[';
  const std::size_t limit = before.size() + 1 + room;
  for (bool first = true; args.size() + item.size() + 1 <= limit; first = false) {
    if (!first) args += ',';
    args += item;
  }
  return args.append("]").append(after);
}

// Arguments {"0": value, "1": value, ...} with as many members as keep the whole request just
// under the size bound.
std::string filled_object(std::string_view value) {
  const std::size_t room = kMaxBridgeMessageBytes - request("").size() - 2;
  std::string object = "{";
  object.reserve(room + 2);
  for (std::size_t i = 0;; ++i) {
    std::string member = "\"" + std::to_string(i) + "\":";
    member.append(value);
    if (object.size() + member.size() + 1 > room) break;
    if (i != 0) object += ',';
    object += member;
  }
  return object + "}";
}

struct Shape {
  const char* name;
  std::function<std::string()> args;  // the request's arguments
  bool from_engine = false;           // read as the shell reads it, out of a script value
};

// Arguments {"v":[0,0,...]} with as many numbers as the node bound takes: the request's own
// members and the list take 44 nodes.
std::string numbers_at_the_bound() {
  const std::size_t count = dossarim::services::kMaxJsonNodes - 44;
  std::string args = R"({"v":[)";
  args.reserve(2 * count + 8);
  for (std::size_t i = 0; i < count; ++i) args += i == 0 ? "0" : ",0";
  return args + "]}";
}

// Arguments {"v": "aaa..."} as long as the size bound lets them be.
std::string long_string() {
  const std::size_t room = kMaxBridgeMessageBytes - request("").size() - 12;
  return R"({"v":")" + std::string(room, 'a') + "\"}";
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
    {"numbers [0,0,...]", [] { return filled_array(R"({"v":)", "0", "}"); }},
    {"empty objects [{},...]", [] { return filled_array(R"({"v":)", "{}", "}"); }},
    {"empty arrays [[],...]", [] { return filled_array(R"({"v":)", "[]", "}"); }},
    {"empty strings [\"\",...]", [] { return filled_array(R"({"v":)", R"("")", "}"); }},
    {"one-member objects", [] { return filled_array(R"({"v":)", R"({"a":0})", "}"); }},
    {"one-number arrays", [] { return filled_array(R"({"v":)", "[0]", "}"); }},
    {"numbers at the node bound", numbers_at_the_bound},
    {"members at the bound", [] { return members(dossarim::services::kMaxJsonMembers); }},
    {"members {\"<i>\":0,...}", [] { return filled_object("0"); }},
    {"members {\"<i>\":{},...}", [] { return filled_object("{}"); }},
    {"one long string", long_string},
    {"numbers 126 deep",
     [] {
       return filled_array(R"({"v":)" + std::string(125, '['), "0", std::string(125, ']') + "}");
     }},
#if DOSSARIM_BENCH_SCRIPT_ENGINE
    {"one long string, engine", long_string, true},
    {"node bound, engine", numbers_at_the_bound, true},
#endif
  };
  return all;
}

// In the child: builds the message of one shape, reads it and prints one line of figures.
int peak_child(std::size_t index) {
  const Shape& shape = shapes().at(index);
  std::string text = request(shape.args());
  const std::size_t size = text.size();
#if DOSSARIM_BENCH_SCRIPT_ENGINE
  std::optional<EngineText> value;
  if (shape.from_engine) {
    // The engine holds the message, as WebKit's does in the shell; the peak then counts what
    // taking it out of the engine costs as well.
    value.emplace(text);
    std::string().swap(text);
  }
#endif
  // Building the text took more than the text; the peak counts from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = static_cast<double>(peak_rss_kb()) * 1024;
  std::string outcome = "read";
  double ms = 0;
  {
    const auto start = std::chrono::steady_clock::now();
#if DOSSARIM_BENCH_SCRIPT_ENGINE
    auto parsed = value ? dossarim::shell::read_script_message(value->value(), kKeys)
                        : parse_bridge_message(text, kKeys);
#else
    auto parsed = parse_bridge_message(text, kKeys);
#endif
    ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!parsed) {
      outcome = "refused: " + dossarim::shell::describe(parsed.error());
      outcome = outcome.substr(0, outcome.find(" ("));
    }
  }  // the message is freed too: freeing a tree takes memory of its own
  const double after = static_cast<double>(peak_rss_kb()) * 1024;
  std::printf("%-28s %9.1f %10.1f %10.1f %10.1f  %s\n", shape.name,
              static_cast<double>(size) / kMiB, before / 1e6, after / 1e6, ms, outcome.c_str());
  return after < std::size_t{500} * 1000 * 1000 ? 0 : 3;
}

// Runs each shape in a child process of its own, so each peak is that message's alone.
bool peak_all(const char* self) {
  std::printf("\n== peak memory of the costliest messages under the %zu MiB bound\n",
              kMaxBridgeMessageBytes / kMiB);
  std::printf("%-28s %9s %10s %10s %10s  %s\n", "message", "text MiB", "text MB", "peak MB",
              "read ms", "outcome (peak: reading and freeing, the text included)");
  std::fflush(stdout);
  bool met = true;
  for (std::size_t i = 0; i < shapes().size(); ++i) {
    const std::string command = std::string(self) + " --peak-child " + std::to_string(i);
    const int status = std::system(command.c_str());
    if (status != 0) {
      met = false;
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 3)) {
        std::printf("%-28s   the child failed (status %d)\n", shapes()[i].name, status);
      }
    }
  }
  std::printf("target: every peak under 500 MB: %s\n", met ? "met" : "MISSED");
  return met;
}

// Keeps the real time per iteration of every run, to print the targets at the end.
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // In the benchmarks' unit, milliseconds (set below).
      ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }

  void print_targets() const {
    if (ms_.empty()) return;
    std::printf("\n== targets\n");
    for (const auto& [name, ms] : ms_) {
      const double target = name.rfind("keyless/", 0) == 0 ? 1.0 : 100.0;
      if (name.find("1000000") != std::string::npos) continue;  // shown for the slope only
      std::printf("%-45s %10.4f ms  (under %.0f ms: %s)\n", name.c_str(), ms, target,
                  ms < target ? "met" : "MISSED");
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-child") == 0) {
    return peak_child(std::strtoull(argv[2], nullptr, 10));
  }
  if (argc == 2 && std::strcmp(argv[1], "--peak-only") == 0) return peak_all(argv[0]) ? 0 : 1;

  for (const char* shape : {"huge_first_name", "huge_wrong_key"}) {
    for (std::size_t mib : {std::size_t{1}, std::size_t{60}, std::size_t{1024}}) {
      benchmark::RegisterBenchmark(
          ("keyless/" + std::string(shape) + "/" + std::to_string(mib) + "MiB").c_str(),
          refuse_keyless, std::string(shape), mib * kMiB)
          ->Unit(benchmark::kMillisecond);
    }
  }
#if DOSSARIM_BENCH_SCRIPT_ENGINE
  for (std::size_t mib : {std::size_t{1}, std::size_t{60}, std::size_t{1024}}) {
    benchmark::RegisterBenchmark(("keyless/in_engine/" + std::to_string(mib) + "MiB").c_str(),
                                 refuse_keyless_in_engine, std::string("huge_first_name"),
                                 mib * kMiB)
        ->Unit(benchmark::kMillisecond);
  }
#endif
  for (std::size_t count : {std::size_t{10'000}, std::size_t{100'000}, std::size_t{1'000'000}}) {
    benchmark::RegisterBenchmark(("members/" + std::to_string(count) + "/message").c_str(),
                                 read_members_message, count)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("members/" + std::to_string(count) + "/store_text").c_str(),
                                 read_members_json, count)
        ->Unit(benchmark::kMillisecond);
  }
  const bool filtered = [&] {
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0) return true;
    }
    return false;
  }();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_targets();
  benchmark::Shutdown();
  bool met = true;
  if (!filtered) met = peak_all(argv[0]);
  return met ? 0 : 1;
}
