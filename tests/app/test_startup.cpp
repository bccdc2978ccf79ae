// The configuration thread of start-up: named before its job runs, with an 8 MiB stack, and
// gone once the job has ended.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "app/config_thread.hpp"
#include "config/config.hpp"

namespace {

struct ThreadFacts {
  std::string name;
  std::size_t stack_bytes = 0;
  bool main_thread = true;
};

ThreadFacts facts_of_this_thread() {
  ThreadFacts facts;
  char name[16] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  facts.name = name;
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  EXPECT_EQ(pthread_attr_getstacksize(&attr, &facts.stack_bytes), 0);
  pthread_attr_destroy(&attr);
  facts.main_thread = gettid() == getpid();
  return facts;
}

}  // namespace

TEST(ConfigThread, RunsItsJobOnANamedThreadWithAnEightMebibyteStack) {
  // Several runs: the name must be in place when the job starts, not some time later.
  for (int run = 0; run < 20; ++run) {
    ThreadFacts facts;
    auto ran = dossarim::app::run_on_config_thread([&facts] { facts = facts_of_this_thread(); });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(facts.name, dossarim::app::kConfigThreadName) << "run " << run;
    EXPECT_EQ(facts.stack_bytes, 8u * 1024 * 1024);
    EXPECT_FALSE(facts.main_thread);
  }
}

TEST(ConfigThread, BuildsTheGeneratedContextAndHandsItBack) {
  std::expected<dossarim::shell::Context, std::string> context =
      std::unexpected(std::string("not run"));
  auto ran = dossarim::app::run_on_config_thread(
      [&context] { context = dossarim::config::generated_context(); });
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.identifier, "tech.tolvane.dossarim");
  EXPECT_TRUE(context->access);
}
