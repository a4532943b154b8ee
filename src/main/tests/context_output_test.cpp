// Commands that need neither a headset nor the network, run from a parsed
// command line as the entry runs them: what they print reaches the run's
// own streams, in the run's output format, and nothing else.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"
#include "consent/consent.h"
#include "core/context.h"
#include "main/dispatcher.h"
#include "telemetry/telemetry.h"
#include "test_support/scoped_env.h"
#include "test_support/standin_fixture.h"

namespace qlix_lib {
namespace {

struct Printed {
  std::string out;
  std::string err;
  std::string stdout_text;
};

// Parses `args` against the whole tree and runs the command in a context
// on string streams.
Printed run_line(const std::vector<std::string>& args) {
  auto root = cli::Cli::command_tree();
  cli::prepare_for_parsing(*root);
  cli::ParseOutcome parsed = cli::parse_command_line(*root, args);
  EXPECT_TRUE(parsed.cli && parsed.cli->command);
  if (!parsed.cli || !parsed.cli->command) return {};
  std::ostringstream out, err;
  core::Context::Options options;
  options.device = parsed.cli->device;
  options.format = parsed.cli->effective_format();
  options.out = &out;
  options.err = &err;
  core::Context context(std::move(options));
  ::testing::internal::CaptureStdout();
  auto outcome = run_command(std::move(*parsed.cli->command), context, false);
  Printed r{out.str(), err.str(), ::testing::internal::GetCapturedStdout()};
  EXPECT_TRUE(outcome.has_value()) << outcome.error().report();
  return r;
}

class ContextOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (home_.path() / "home").string()).set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.unset("QLIX_DEVICE");
    telemetry::reset_for_tests();
  }
  void TearDown() override { telemetry::reset_for_tests(); }
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
};

TEST_F(ContextOutputTest, CommandsPrintToTheRunsStreams) {
  const std::string empty = home_.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"xxzoptra", "session-start", "--session-id", "S1"},
       R"({"event":"session_start","session_id":"S1","status":"ok"})"
       "\n"},
      {{"xxvscode", "session-end", "--session-id", "S2"},
       R"({"event":"session_end","session_id":"S2","status":"ok"})"
       "\n"},
      {{"telemetry", "about"}, consent::consent_text() + "\n"},
      {{"telemetry", "consent-needed", "--json"}, std::string()},
      // The global output format reaches the unity group through the context.
      {{"--format", "json", "unity", "projects", "list", empty}, "[]\n"},
      {{"unity", "projects", "list", empty}, "No Unity projects found in the specified directory.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Printed r = run_line(c.args);
    if (c.out.empty()) {
      EXPECT_FALSE(r.out.empty());
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.stdout_text, "");
  }
}

TEST_F(ContextOutputTest, DocsLocalStatisticsGoToTheRunsOutput) {
  const Printed r = run_line({"docs", "api-stats", "-o", "json"});
  EXPECT_TRUE(r.out.starts_with("{\n  \"engines\": [")) << r.out;
  EXPECT_EQ(r.stdout_text, "");
}

}  // namespace
}  // namespace qlix_lib
