// Options bound to the records of the subcommands: what the binding must
// keep from the time the options were read back after the parse.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/capture/capture.h"
#include "commands/dorq/dorq.h"
#include "commands/tools/tools.h"
#include "commands/ui/ui.h"
#include "commands/unity/unity.h"
#include "commands/zoptra/zoptra.h"

namespace qlix_lib::commands {
namespace {

// Parses `args` (in order) against `group`.
void parse(CLI::App& group, const std::vector<std::string>& args) {
  // CLI11 takes a vector of arguments from its back, so the words must be handed over in reverse;
  // the program name is not among them.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  group.parse(reversed);
}

TEST(OptionBindingTest, SwitchGivenWithAValueStillCountsAsSet) {
  // Presence alone decides: `--json=false` and `--json=0` give true just as the bare switch does.
  // Code that read the value instead would turn the first two into false.
  for (const char* value : {"--json=false", "--json=0", "--json"}) {
    SCOPED_TRACE(value);
    CLI::App tools_cmd("tools", "tools");
    tools::declare(tools_cmd);
    parse(tools_cmd, {"list", value});
    EXPECT_TRUE(tools::from_matches(tools_cmd)->json);

    CLI::App unity_cmd("unity", "unity");
    unity::declare(unity_cmd);
    parse(unity_cmd, {"editors", "list", value});
    auto unity_args = unity::from_matches(unity_cmd);
    ASSERT_TRUE(unity_args);
    const auto& editors = std::get<unity::EditorsArgs>(unity_args->command);
    ASSERT_TRUE(editors.command);
    EXPECT_TRUE(std::get<unity::EditorsList>(*editors.command).json);
  }
  CLI::App dorq_cmd("dorq", "dorq");
  dorq::declare(dorq_cmd);
  parse(dorq_cmd, {"download", "--force=false"});
  EXPECT_TRUE(std::get<dorq::Download>(dorq::from_matches(dorq_cmd)->command).force);
}

TEST(OptionBindingTest, EachParseStartsFromTheDeclaredRecord) {
  CLI::App tools_cmd("tools", "tools");
  tools::declare(tools_cmd);
  parse(tools_cmd, {"install", "orvex", "--connections", "8"});
  // The same App is parsed twice. The 8 from the first line must be gone after the second, which
  // names no connection count, so a record cannot carry values over from an earlier parse.
  EXPECT_EQ(tools::from_matches(tools_cmd)->connections, std::uint8_t{8});
  parse(tools_cmd, {"install", "orvex"});
  EXPECT_EQ(tools::from_matches(tools_cmd)->connections, std::nullopt);
  parse(tools_cmd, {"launch", "kestrane", "--", "a", "b"});
  parse(tools_cmd, {"launch", "kestrane", "--", "c"});
  // Words after `--` replace those of the previous parse; appending would give a, b, c here.
  EXPECT_EQ(tools::from_matches(tools_cmd)->args, (std::vector<std::string>{"c"}));
}

TEST(OptionBindingTest, NestedSubcommandsFillTheirOwnRecords) {
  CLI::App capture_cmd("capture", "capture");
  capture::declare(capture_cmd);
  parse(capture_cmd, {"video", "start"});
  auto start = capture::from_matches(capture_cmd);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, capture::CaptureCommand::Kind::VideoStart);
  EXPECT_EQ(start->width, 1920u);
  EXPECT_EQ(start->height, 1080u);
  // Only the width is given, so the height must be the screenshot default 1024, not the 1080 that
  // the video command left behind in the previous parse.
  parse(capture_cmd, {"screenshot", "--width", "640"});
  auto shot = capture::from_matches(capture_cmd);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->kind, capture::CaptureCommand::Kind::Screenshot);
  EXPECT_EQ(shot->width, 640u);
  EXPECT_EQ(shot->height, 1024u);

  // A group word alone has a record of its own; a subcommand below it a
  // more precise one.
  CLI::App unity_cmd("unity", "unity");
  unity::declare(unity_cmd);
  parse(unity_cmd, {"projects"});
  EXPECT_FALSE(std::get<unity::ProjectsArgs>(unity::from_matches(unity_cmd)->command).command);
  parse(unity_cmd, {"projects", "open", "/p", "--no-wait"});
  // The record is copied into a local because from_matches returns a temporary; the reference
  // `open` below would otherwise dangle.
  const auto projects = std::get<unity::ProjectsArgs>(unity::from_matches(unity_cmd)->command);
  ASSERT_TRUE(projects.command);
  const auto& open = std::get<unity::ProjectsOpen>(*projects.command);
  EXPECT_EQ(open.project_path, std::filesystem::path("/p"));
  EXPECT_TRUE(open.no_wait);
}

TEST(OptionBindingTest, GroupOptionReachesTheChosenSubcommand) {
  // The option belongs to the group, yet it must be accepted on either side of the subcommand:
  // `--client-version 1.2 session-end ...` and `session-end ... --client-version 1.2` give the
  // same record.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before);
    CLI::App zoptra_cmd("zoptra", "xxzoptra");
    zoptra::declare(zoptra_cmd);
    std::vector<std::string> args = {"session-end", "--session-id", "s1"};
    if (before) {
      args.insert(args.begin(), {"--client-version", "1.2"});
    } else {
      args.insert(args.end(), {"--client-version", "1.2"});
    }
    parse(zoptra_cmd, args);
    auto z = zoptra::from_matches(zoptra_cmd);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->client_version, std::optional<std::string>("1.2"));
    EXPECT_EQ(std::get<zoptra::SessionEndArgs>(z->command).session_id, "s1");
    // A second parse without the group option must clear it, while the session id is given anew.
    parse(zoptra_cmd, {"session-end", "--session-id", "s2"});
    EXPECT_EQ(zoptra::from_matches(zoptra_cmd)->client_version, std::nullopt);
  }
}

TEST(OptionBindingTest, UiNumbersAreTheDecimalsTheyWereCheckedAs) {
  CLI::App ui_cmd("ui", "ui");
  ui::declare(ui_cmd);
  // A leading zero must not switch to octal: `010` is 10, not 8. A leading plus sign is accepted,
  // so `+7` is 7.
  parse(ui_cmd, {"wait", "--id", "x", "--timeout", "010", "--interval", "+7"});
  auto cmd = ui::from_matches(ui_cmd);
  ASSERT_TRUE(cmd);
  const auto& wait = std::get<ui::UiWaitArgs>(*cmd);
  EXPECT_EQ(wait.timeout, 10u);
  EXPECT_EQ(wait.interval, 7u);
  EXPECT_EQ(wait.id, std::optional<std::string>("x"));
}

}  // namespace
}  // namespace qlix_lib::commands
