// The grammar of the `device`, `window` and `input` groups as the whole
// command tree parses it, and the usage-record names of their subcommands.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "commands/device/device.h"
#include "commands/input/input.h"
#include "commands/window/window.h"
#include "main/dispatcher.h"

namespace qlix_lib::commands::device {
namespace {

// Builds a fresh command tree for each call, so options set by one parse cannot leak into the
// next. The tree is prepared before it parses, and the outcome holds either a parsed command in
// `cli` or an exit code.
cli::ParseOutcome parse(const std::vector<std::string>& args) {
  auto root = cli::Cli::command_tree();
  cli::prepare_for_parsing(*root);
  return cli::parse_command_line(*root, args);
}

// Checks the name recorded for each command line, then the values that land in the payload.
TEST(DeviceGrammarTest, SubcommandsAndTheirNames) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
  };
  // The name joins the subcommands with colons and leaves out options and positional values: the
  // "X" of `device info X` does not appear. A nested subcommand adds a third part, and commands
  // such as `log` and `shell` have a single one.
  const Case cases[] = {
      {{"device", "list"}, "device:list"},
      {{"device", "info", "X"}, "device:info"},
      {{"device", "configure-testing", "setup"}, "device:configure-testing:setup"},
      {{"device", "configure-testing", "restore"}, "device:configure-testing:restore"},
      {{"device", "health-check"}, "device:health-check"},
      {{"device", "proximity", "--disable", "--duration-ms", "5000"}, "device:proximity"},
      {{"window", "focus"}, "window:focus"},
      {{"input", "key", "home"}, "input:key"},
      {{"log", "-n", "5"}, "log"},
      {{"shell", "ls"}, "shell"},
      {{"adb", "logcat"}, "adb:logcat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = parse(c.args);
    // This must be an ASSERT, since the next line dereferences `cli`. On failure the exit code is
    // shown.
    ASSERT_TRUE(p.cli) << p.exit_code;
    EXPECT_EQ(get_command_name(*p.cli->command), c.name);
  }
  auto p = parse({"device", "proximity", "--disable", "--duration-ms", "5000"});
  // The payload is a std::any, and any_cast to a reference throws when it holds another type, so
  // the cast also checks which record was stored. The reference points into `p`, which has to stay
  // alive while it is used.
  const auto& prox = std::any_cast<const DeviceCommand&>(p.cli->command->payload);
  EXPECT_TRUE(prox.disable);
  EXPECT_FALSE(prox.enable || prox.status);
  EXPECT_EQ(prox.duration_ms, 5000u);
  auto restore = parse({"device", "configure-testing", "restore"});
  EXPECT_EQ(std::any_cast<const DeviceCommand&>(restore.cli->command->payload).testing,
            ConfigureTestingCommand::Restore);
  auto key = parse({"input", "key", "back", "--count", "3"});
  // Comparing whole records also covers the count: "back" with --count 3 must give exactly
  // {"back", 3}.
  EXPECT_EQ(std::any_cast<const input::InputCommand&>(key.cli->command->payload), (input::InputCommand{"back", 3}));
}

// Covers a group without its subcommand, a missing or surplus positional, proximity switches that
// exclude each other, --duration-ms without --disable, and a negative count.
TEST(DeviceGrammarTest, UsageErrorsExit2) {
  const std::vector<std::vector<std::string>> bad = {
      {"device"},
      {"device", "info"},
      {"device", "configure-testing"},
      {"device", "proximity", "--enable", "--disable"},
      {"device", "proximity", "-e", "-s"},
      {"device", "proximity", "--disable", "--status"},
      {"device", "proximity", "--duration-ms", "5000"},
      {"device", "proximity", "--enable", "--duration-ms", "5000"},
      {"window"},
      {"window", "list", "extra"},
      {"input"},
      {"input", "key"},
      {"input", "key", "home", "--count", "-1"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Parsing alone must yield the usage status 2; no command is run, so no headset is needed.
    EXPECT_EQ(parse(args).exit_code, 2);
  }
}

// Runs the handler itself with string streams in place of the console. JSON is chosen to show that
// the hint stays plain text on the error stream and that the output stays empty.
TEST(DeviceCommandTest, ProximityWithoutASwitchPrintsTheHintAndSucceeds) {
  std::ostringstream out, err;
  core::Context::Options options;
  options.format = OutputFormat::Json;
  options.out = &out;
  options.err = &err;
  core::Context context(options);
  // The enable, disable and status switches all default to false, which is the case under test.
  DeviceCommand c;
  c.kind = DeviceCommand::Kind::Proximity;
  ASSERT_TRUE(handle_device_command(c, context));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "Hint: Use --enable or --disable to change proximity sensor state\n"
            "      --disable keeps the headset awake regardless of wear\n"
            "      --enable restores normal proximity sensor behavior\n"
            "      --status shows the current proximity sensor state\n");
}

}  // namespace
}  // namespace qlix_lib::commands::device
