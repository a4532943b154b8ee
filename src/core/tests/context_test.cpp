#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support/scoped_env.h"
#include "test_support/standin_fixture.h"
#include "tool_runtime.h"
#include "utils/runtime.h"

namespace qlix_lib::core {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

void write_settings(const TempDir& dir, const std::string& text) {
  std::ofstream(dir.path() / "config.json", std::ios::trunc) << text;
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QLIX_CONFIG_DIR", config_.path().string()).unset("QLIX_ADB_PATH").unset("QLIX_USE_ADB");
  }
  TempDir config_;
  ScopedEnv env_;
};

// A command that asks for the settings twice, or two operations of one
// command, see one reading of the file.
TEST_F(ContextTest, SettingsAreReadOnceAndReplacedOnlyOnRequest) {
  write_settings(config_, R"({"default_device": "FIRST"})");
  Context context;
  ASSERT_TRUE(context.settings().has_value()) << context.settings().error().message();
  EXPECT_EQ(context.settings()->default_device, "FIRST");

  write_settings(config_, R"({"default_device": "SECOND"})");
  EXPECT_EQ(context.settings()->default_device, "FIRST");
  EXPECT_EQ(Context().settings()->default_device, "SECOND");

  config::Settings saved;
  saved.default_device = "SAVED";
  context.replace_settings(saved);
  EXPECT_EQ(context.settings()->default_device, "SAVED");
  EXPECT_EQ(context.settings_or_defaults().default_device, "SAVED");
}

// A reader that took the settings before a replace keeps reading what it
// took: the replace installs a new snapshot instead of overwriting it.
TEST_F(ContextTest, ReplacingTheSettingsLeavesHeldReferencesIntact) {
  write_settings(config_, R"({"default_device": "FIRST"})");
  Context context;
  const auto& held = context.settings();
  config::Settings saved;
  saved.default_device = "SAVED";
  context.replace_settings(saved);
  const auto& now = context.settings();
  EXPECT_NE(&held, &now);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->default_device, "FIRST");
  EXPECT_EQ(now->default_device, "SAVED");
}

// Readers on other threads while the settings are replaced: every read sees
// a whole snapshot, and each reference stays readable (the sanitizer builds
// catch a reference into a snapshot that was freed).
TEST_F(ContextTest, ConcurrentReadersAndReplacesShareTheSettingsSoundly) {
  write_settings(config_, R"({"default_device": "R0"})");
  Context context;
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto& s = context.settings();
        if (!s || !s->default_device || s->default_device->front() != 'R') ++bad;
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    config::Settings next;
    next.default_device = "R" + std::to_string(i);
    context.replace_settings(next);
  }
  done = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(context.settings()->default_device, "R200");
}

TEST_F(ContextTest, AnUnreadableFileIsKeptAsItsErrorAndTheDefaultsServe) {
  write_settings(config_, "{ not json");
  Context context;
  ASSERT_FALSE(context.settings().has_value());
  EXPECT_EQ(context.settings().error().kind(), config::SettingsError::Kind::ParseFailed);
  EXPECT_EQ(context.settings_or_defaults().default_device, std::nullopt);
  auto backend = context.backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
}

TEST_F(ContextTest, OneBackendServesEveryCallerOfTheRun) {
  Context context;
  auto first = context.backend();
  auto second = context.backend();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE(first->get(), Context().backend()->get());
}

TEST_F(ContextTest, OptionsAndStreamsAreTheEntrys) {
  std::ostringstream out, err;
  utils::Runtime runtime;
  Context::Options options;
  options.device = "SER1";
  options.format = utils::output::OutputFormat::Json;
  options.runtime = &runtime;
  options.out = &out;
  options.err = &err;
  Context context(std::move(options));
  EXPECT_EQ(context.device(), "SER1");
  EXPECT_EQ(context.format(), utils::output::OutputFormat::Json);
  EXPECT_EQ(&context.runtime(), &runtime);
  context.out() << "data";
  context.err() << "status";
  EXPECT_EQ(out.str(), "data");
  EXPECT_EQ(err.str(), "status");
  // The run's stop is the runtime's: shutting down or Ctrl-C ends its waits.
  std::stop_token stop = context.stop_token();
  EXPECT_FALSE(stop.stop_requested());
  runtime.request_stop();
  EXPECT_TRUE(stop.stop_requested());
}

TEST_F(ContextTest, WithoutARuntimeOneIsMadeOnFirstUse) {
  Context context;
  utils::Runtime& made = context.runtime();
  EXPECT_EQ(&context.runtime(), &made);
  EXPECT_EQ(made.worker_count(), 0u);
}

// A tool called within a command uses the command's context; one called
// alone (an agent request) gets a context of its own, kept for the call.
TEST_F(ContextTest, ToolCallsUseTheCallersContextOrTheirOwn) {
  Context context;
  auto within = qlix_tool_runtime::ToolContext::within(context);
  EXPECT_EQ(&context_of(within), &context);
  EXPECT_EQ(within.own_context, nullptr);

  auto alone = qlix_tool_runtime::ToolContext::make();
  Context& own = context_of(alone);
  EXPECT_NE(&own, &context);
  EXPECT_EQ(&context_of(alone), &own);
}

// A call's own context stops with the request it was made for, and so do
// its backend's operations and the tools run in it; without a request its
// token is a plain one that nothing requests.
TEST_F(ContextTest, ACallsOwnContextStopsWithItsRequest) {
  std::stop_source request;
  auto call = tool_context_for_request(request.get_token());
  Context& context = context_of(call);
  EXPECT_EQ(call.own_context.get(), &context);
  std::stop_token stop = context.stop_token();
  bool poll = true;
  std::stop_token polled = context.stop_origin().poll_token(&poll);
  EXPECT_FALSE(poll);
  EXPECT_FALSE(stop.stop_requested());
  request.request_stop();
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_TRUE(polled.stop_requested());

  auto alone = qlix_tool_runtime::ToolContext::make();
  std::stop_token own = context_of(alone).stop_token();
  EXPECT_TRUE(own.stop_possible());
  EXPECT_FALSE(own.stop_requested());
  EXPECT_FALSE(request.get_token() == own);
}

// A run's context hands its waits the runtime's stop without taking it: the
// interrupt watcher starts only once a wait asks for the token.
TEST_F(ContextTest, ARunsContextTakesTheRuntimesTokenOnlyWhenAsked) {
  utils::Runtime runtime(1);
  runtime.install_interrupt_handler();
  Context::Options options;
  options.runtime = &runtime;
  Context context(std::move(options));
  const utils::StopOrigin origin = context.stop_origin();
  bool poll = false;
  EXPECT_FALSE(origin.poll_token(&poll).stop_possible());
  EXPECT_TRUE(poll);
  EXPECT_FALSE(runtime.watching_interrupts());
  std::stop_token stop = context.stop_token();
  EXPECT_TRUE(runtime.watching_interrupts());
  runtime.request_stop();
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_TRUE(origin.token().stop_requested());
}

}  // namespace
}  // namespace qlix_lib::core
