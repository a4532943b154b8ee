/*
 * Checks the telemetry subcommands at two levels: by executing command records against a throwaway
 * base folder, and by sending whole command lines through the real command tree. Executing tests
 * go through run(), which builds a new context each time, so state that carries from one command
 * to the next has to live outside it, in the base folder or in the telemetry module. Tests
 * therefore seed or inspect that folder directly with the consent functions. Parser tests use
 * parse(), which leaves the decoded arguments in parsed_ for later assertions.
 */
#include "commands/telemetry/telemetry.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/cli.h"
#include "consent/consent.h"
#include "devtelemetry/store.h"
#include "telemetry/telemetry.h"
#include "test_support/scoped_env.h"

namespace qlix_lib::commands::telemetry {
namespace {

namespace fs = std::filesystem;
namespace dc = devtelemetry::consent;

// Gives each test its own temporary folder and clears the telemetry module's state before and
// after, so no decision or recorded event reaches the next test.
class TelemetryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template needs a writable string that
    // stays alive during the call.
    std::string tmpl = (fs::temp_directory_path() / "telemetry-cmd-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // Home and data folders are pointed below the temporary folder before any command runs, so
    // lookups through these variables stay off the real user's settings.
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    qlix_lib::telemetry::reset_for_tests();
  }
  void TearDown() override {
    qlix_lib::telemetry::reset_for_tests();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs one command and returns what it printed; `input` plays the user's answers, and the empty
  // default means immediate end of input. The check is EXPECT because ASSERT works only in
  // functions returning void.
  std::string run(TelemetryCommand command, const std::string& input = "") {
    std::ostringstream out;
    std::istringstream in(input);
    core::Context::Options options;
    options.out = &out;
    core::Context context(options);
    Context ctx{context, in, dir_ / "base"};
    auto r = execute(TelemetryArgs{std::move(command)}, ctx);
    EXPECT_TRUE(r.has_value());
    return out.str();
  }
  // Parses a command line through the real tree; the stderr text.
  std::pair<int, std::string> parse(std::vector<std::string> args) {
    auto root = cli::Cli::command_tree();
    cli::prepare_for_parsing(*root);
    ::testing::internal::CaptureStderr();
    auto outcome = cli::parse_command_line(*root, args);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only a successful parse overwrites parsed_; after a failed one it still holds the value of
    // an earlier success.
    if (outcome.cli) {
      parsed_ = std::any_cast<TelemetryArgs>(outcome.cli->command->payload);
      return {0, err};
    }
    return {outcome.exit_code, err};
  }
  // The same folder that run() hands to the commands, so files written or read here are the ones
  // they use.
  dc::Dir base() const { return dir_ / "base"; }

  fs::path dir_;
  qlix_lib::test_support::ScopedEnv env_;
  std::optional<TelemetryArgs> parsed_;
};

TEST_F(TelemetryCommandTest, StatusFollowsEnableAndDisable) {
  EXPECT_EQ(run(Status{}), "Telemetry status: Not set (consent needed)\n");
  EXPECT_EQ(run(Enable{}), "Telemetry enabled. Thank you for helping improve Zelt developer tools!\n");
  EXPECT_EQ(run(Status{utils::output::OutputFormat::Plain}), "Telemetry status: Enabled (sharing additional data)\n");
  EXPECT_EQ(run(Disable{}), "Additional telemetry disabled. Essential data will still be collected.\n");
  EXPECT_EQ(run(Status{}), "Telemetry status: Disabled (essential only)\n");
  const auto j = nlohmann::json::parse(run(Status{utils::output::OutputFormat::Json}));
  EXPECT_EQ(j["status"], "opted_out");
  EXPECT_EQ(j["needs_consent"], false);
  EXPECT_EQ(j["can_change_settings"], true);
  EXPECT_EQ(j["title"], "Share additional data with Zelt to improve developer tools?");
}

TEST_F(TelemetryCommandTest, AWebDecisionCannotBeChangedHere) {
  dc::ConsentFile f;
  // A cached web decision is enough to lock the setting: enabling is refused too, although the
  // status already reads as enabled.
  f.user_consent_cached_value = 1;
  ASSERT_TRUE(dc::write_consent_file(base(), f).has_value());
  const std::string managed =
      "Cannot change: Telemetry is managed by Tessarine.\nOpen Pzrk Settings to change your preference.\n";
  EXPECT_EQ(run(Enable{}), managed);
  EXPECT_EQ(run(Disable{}), managed);
  // Equality with the seeded record shows that the two refused commands wrote nothing.
  EXPECT_EQ(dc::read_consent_file(base()), f);
  EXPECT_EQ(run(Status{}),
            "Telemetry status: Enabled (sharing additional data)\n\nNote: Telemetry settings are managed by "
            "Tessarine.\nTo change, open Pzrk and go to Settings.\n");
  EXPECT_EQ(run(Consent{}),
            "Telemetry consent is managed by Tessarine.\nYour current setting will be used. To change, open Pzrk "
            "Settings.\n");
}

TEST_F(TelemetryCommandTest, ConsentAsksAndEndOfInputDeclines) {
  // Empty input ends at the prompt, which counts as a no and is stored as opted out. The prefix
  // length 62 is one newline, 59 characters of title and two newlines.
  const std::string out = run(Consent{}, "");
  EXPECT_EQ(out.substr(0, 62), "\nShare additional data with Zelt to improve developer tools?\n\n");
  EXPECT_NE(out.find("Do you want to share additional data? [y/N]: "), std::string::npos);
  EXPECT_TRUE(out.ends_with("[y/N]: \nAdditional telemetry disabled. Essential data will still be collected.\n"))
      << out;
  EXPECT_EQ(dc::get_status(base()), dc::ConsentStatus::OptedOut);
  // The answer is accepted with surrounding blanks and in mixed case, and a stored refusal does
  // not stop the question from being asked again.
  EXPECT_TRUE(run(Consent{}, "  YeS \n").ends_with("[y/N]: \nThank you for helping improve Zelt developer tools!\n"));
  EXPECT_EQ(dc::get_status(base()), dc::ConsentStatus::OptedIn);
}

TEST_F(TelemetryCommandTest, DisablePurgesPendingEvents) {
  qlix_lib::telemetry::initialize_telemetry_for_tests(dir_ / "base");
  qlix_lib::telemetry::log_server_lifecycle("cli_startup");
  // Without this check the final one would also pass if the event had never been recorded.
  ASSERT_EQ(qlix_lib::telemetry::recorded_events().size(), 1u);
  run(Disable{});
  EXPECT_TRUE(qlix_lib::telemetry::recorded_events().empty());
}

TEST_F(TelemetryCommandTest, ConsentNeededInfoAndAbout) {
  EXPECT_EQ(run(ConsentNeeded{false}), "true\n");
  EXPECT_EQ(run(ConsentNeeded{true}), "{\"consent_needed\":true}\n");
  const std::string info = run(Info{});
  EXPECT_EQ(info.substr(0, 25), "{\n  \"status\": \"not_set\",\n");
  const std::string about = run(About{});
  EXPECT_EQ(about, qlix_lib::consent::consent_text() + "\n");
  EXPECT_EQ(about.substr(0, 40), "Zelt collects essential data, and uses t");
  EXPECT_NE(about.find("\n\n**Essential data can include:**\n- Data required"), std::string::npos);
  EXPECT_NE(about.find("a headset in \"developer mode\" to playtest"), std::string::npos);
  EXPECT_TRUE(about.ends_with("You can change your selection anytime in Settings.\n"));
}

TEST_F(TelemetryCommandTest, LogEventRecordsAnExternalEvent) {
  qlix_lib::telemetry::initialize_telemetry_for_tests(dir_ / "base");
  // Data that is not valid JSON is dropped while the event itself is kept; valid JSON is stored as
  // the text that was given.
  EXPECT_EQ(run(LogEvent{"install", "zoptra", std::string("{not json")}), "");
  EXPECT_EQ(run(LogEvent{"start", "zoptra", std::string(R"({"v":2})")}), "");
  auto events = qlix_lib::telemetry::recorded_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].library_name, "external:zoptra:install");
  EXPECT_EQ(events[0].extras["source"], "zoptra");
  EXPECT_FALSE(events[0].extras.contains("data"));
  EXPECT_EQ(events[1].extras["data"], R"({"v":2})");
}

TEST_F(TelemetryCommandTest, TheParserSpeaksTheFixedTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // Expected start of the error text; null means that only the exit code is compared.
    const char* error;
  } cases[] = {
      {{"telemetry"}, 2, "error: a subcommand is required but one was not provided"},
      {{"telemetry", "log-event", "-s", "zoptra"}, 2, "error: the following required argument was not provided: event"},
      {{"telemetry", "log-event", "install"}, 2, "error: the following required argument was not provided: source"},
      {{"telemetry", "status", "-o", "yaml"}, 2, nullptr},
      {{"telemetry", "log-event", "install", "-s", "zoptra", "-d", "{}"}, 0, nullptr},
      {{"telemetry", "consent-needed", "--json"}, 0, nullptr},
      {{"telemetry", "status", "--output", "JSON"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto [code, err] = parse(c.args);
    EXPECT_EQ(code, c.code) << err;
    if (c.error) {
      EXPECT_EQ(err.substr(0, std::string(c.error).size()), c.error) << err;
    }
  }
  // The loop ended on a status command, so the log-event line is parsed again to put its record
  // into parsed_.
  parse({"telemetry", "log-event", "install", "-s", "zoptra", "-d", "{}"});
  ASSERT_TRUE(parsed_.has_value());
  const auto& e = std::get<LogEvent>(parsed_->command);
  EXPECT_EQ(e.event, "install");
  EXPECT_EQ(e.source, "zoptra");
  EXPECT_EQ(e.data, "{}");
  parse({"telemetry", "consent-needed", "--json"});
  EXPECT_TRUE(std::get<ConsentNeeded>(parsed_->command).json);
  parse({"telemetry", "status", "--output", "JSON"});
  EXPECT_EQ(std::get<Status>(parsed_->command).output, utils::output::OutputFormat::Json);
}

}  // namespace
}  // namespace qlix_lib::commands::telemetry
