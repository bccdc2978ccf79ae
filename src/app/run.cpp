#include "app/run.hpp"

#include <pthread.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config_thread.hpp"
#include "app/dispatch.hpp"
#include "app/plugins.hpp"
#include "citius/client.hpp"
#include "citius/commands.hpp"
#include "config/config.hpp"
#include "shell/app.hpp"

namespace dossarim::app {
namespace {

constexpr int kFatalStatus = 101;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that sanitizer builds run at exit, so it runs here. What the
  // program still holds is reachable from the stacks of run() and the workers, so only memory
  // that nothing points to any more is reported (and the process then ends with its exit code).
  __lsan_do_leak_check();
#endif
  // Tasks still running are abandoned where they stand: no destructor waits for them.
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(kFatalStatus);
}

std::expected<void, std::string> setup_hook(shell::AppHandle&) {
  return {};
}

// Builds the shell context on the configuration thread and waits for it.
shell::Context generated_context_on_config_thread() {
  std::expected<shell::Context, std::string> context = std::unexpected(std::string());
  auto ran = run_on_config_thread([&context] {
    context = config::generated_context();
    if (!context) {
      // The configuration thread's own report, with the parser's description.
      std::fprintf(stderr, "failed to build the application configuration: %s\n",
                   context.error().c_str());
    }
  });
  if (!ran) fatal(ran.error());
  if (!context) fatal("the generated context failed during creation");
  return std::move(*context);
}

// Starts this program again with the same arguments; returns only when that failed.
void exec_self() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::string word;
  for (char c : raw) {
    if (c == '\0') {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  execv("/proc/self/exe", argv.data());
}

}  // namespace

void run() {
  // 1. The one portal client.
  auto settings = citius::ClientSettings::from_build_and_environment();
  if (!settings) fatal("failed to initialize CITIUS client: " + settings.error().debug());
  auto client = citius::CitiusClient::create(std::move(*settings));
  if (!client) fatal("failed to initialize CITIUS client: " + client.error().debug());

  // 2. The managed state around it.
  auto state = std::make_shared<citius::CitiusState>(std::move(*client));

  // 3.-7. The application builder, its plugins, the state, the dispatcher and the setup hook.
  shell::Builder builder;
  LateEmitter emitter;
  if (auto added = add_plugins(builder, emitter); !added) {
    fatal("error while running the application: " + added.error());
  }
  builder.manage(state);
  builder.invoke_handler(dispatch_command);
  builder.setup(setup_hook);

  // 8. The configuration, built on its own thread.
  shell::Context context = generated_context_on_config_thread();

  // 9. Build and run.
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while running the application: " + app.error());
  emitter.bind(app->handle());
  const shell::RunOutcome outcome = app->run();
  if (!outcome.fatal.empty()) fatal("error while running the application: " + outcome.fatal);
  if (outcome.restart) {
    exec_self();
    fatal(std::string("error while restarting the application: ") + std::strerror(errno));
  }
  end_process(outcome.exit_code);
}

}  // namespace dossarim::app
