#include "core/context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
  Context context(Context::Options{
      .device = "SER1", .format = utils::output::OutputFormat::Json, .runtime = &runtime, .out = &out, .err = &err});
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

}  // namespace
}  // namespace qlix_lib::core
