// The `ui` group's command line: parsed values, defaults, usage errors, and
// the coordinate text of `tap` and `select`.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cli/cli.h"
#include "commands/ui/ui.h"

namespace qlix_lib::commands::ui {
namespace {

// What one parse left behind. `command` is filled only when the line parsed and chose a command,
// so tests check it before they dereference it.
struct Parsed {
  cli::ParseOutcome outcome;
  std::optional<UiCommand> command;
  std::string out, err;
};

// Builds a fresh command tree per call, so values stored by one case cannot leak into the next.
// Help and usage errors go to the global streams, which are captured for the length of the parse.
Parsed parse(std::vector<std::string> args) {
  auto root = cli::Cli::command_tree();
  cli::prepare_for_parsing(*root);
  std::ostringstream out, err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  Parsed p;
  p.outcome = cli::parse_command_line(*root, args);
  // The old buffers go back before `out` and `err` are destroyed; otherwise std::cout and
  // std::cerr would keep pointers to dead buffers.
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  p.out = out.str();
  p.err = err.str();
  // The cast throws std::bad_any_cast unless the payload holds the whole UiCommand variant, not
  // just one of its argument structs.
  if (p.outcome.cli && p.outcome.cli->command) p.command = std::any_cast<UiCommand>(p.outcome.cli->command->payload);
  return p;
}

TEST(UiCommandLine, DefaultsAndValues) {
  struct Case {
    std::vector<std::string> args;
    UiCommand want;
  };
  // An option given as "" stays a present, empty string, which differs from an absent one. `UP`
  // and the coordinate text `x` are stored as typed, because parsing does not judge them.
  const Case cases[] = {
      {{"ui", "scroll-to-find", "--text", "Settings"},
       UiScrollToFindArgs{std::nullopt, "Settings", std::nullopt, "down", 10, 300, 0}},
      {{"ui", "wait", "--id", "ok"}, UiWaitArgs{"ok", std::nullopt, std::nullopt, 10000, 500, false}},
      {{"ui", "wait", "--id", "ok", "--absent", "--timeout", "18446744073709551615"},
       UiWaitArgs{"ok", std::nullopt, std::nullopt, UINT64_MAX, 500, true}},
      {{"ui", "swipe", "left"}, UiSwipeArgs{"left", 300}},
      {{"ui", "type", "hello", "--text-match", "Search", "--clear"},
       UiTypeArgs{"hello", std::nullopt, "Search", std::nullopt, true, false}},
      {{"ui", "tap", "--id", "a", "--coords", "1,2"}, UiTapArgs{"a", std::nullopt, std::nullopt, "1,2"}},
      {{"ui", "tap", "--id", ""}, UiTapArgs{"", std::nullopt, std::nullopt, std::nullopt}},
      {{"ui", "scroll-to-find", "--max-scrolls", "0", "--direction", "UP"},
       UiScrollToFindArgs{std::nullopt, std::nullopt, std::nullopt, "UP", 0, 300, 0}},
      {{"ui", "select", "--coords", "x"}, UiSelectArgs{std::nullopt, std::nullopt, std::nullopt, "x"}},
      {{"ui", "list"}, UiListArgs{}},
      {{"--json", "ui", "dump"}, UiDumpArgs{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.command) << p.err;
    // Compares whole variants, so a row passes only with the right subcommand and every field
    // equal, defaults included.
    EXPECT_TRUE(*p.command == c.want);
  }
}

TEST(UiCommandLine, UsageErrors) {
  // Two rows sit one past their type's limit: 4294967296 is 2^32 for the 32-bit scroll count, and
  // 18446744073709551616 is 2^64 for the interval.
  const std::vector<std::vector<std::string>> cases = {
      {"ui"},
      {"ui", "swipe"},
      {"ui", "type"},
      {"ui", "type", "hello", "--text", "Search"},
      {"ui", "scroll-to-find", "--max-scrolls", "-1"},
      {"ui", "scroll-to-find", "--max-scrolls", "4294967296"},
      {"ui", "wait", "--timeout", "1.5"},
      {"ui", "wait", "--interval", "18446744073709551616"},
      {"ui", "tap", "-i", "ok"},
      {"ui", "tap", "--id"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.cli);
    EXPECT_EQ(p.outcome.exit_code, 2);
  }
}

TEST(UiCommandLine, HelpListsTheSubcommandsInOrder) {
  Parsed p = parse({"ui", "--help"});
  EXPECT_EQ(p.outcome.exit_code, 0);
  size_t at = 0;
  for (const char* name :
       {"actions", "dump", "list", "exists", "select", "scroll-to-find", "swipe", "tap", "type", "wait"}) {
    SCOPED_TRACE(name);
    // The newline, indent and trailing space match an entry of the list rather than the same word
    // inside a description. Searching from `at`, one past the previous hit, makes the order count
    // as well.
    const size_t found = p.out.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << p.out;
    at = found + 1;
  }
  Parsed tap = parse({"ui", "tap", "--help"});
  EXPECT_NE(tap.out.find("Tap at direct coordinates: x,y (e.g., \"540,960\")"), std::string::npos) << tap.out;
  EXPECT_NE(tap.out.find("content-desc"), std::string::npos);
}

TEST(UiCoords, Text) {
  struct Case {
    const char* text;
    std::optional<core::ui::Point> point;
    const char* error;
    const char* cause;
  };
  // `x,abc` is wrong on both sides and reports x, so x is parsed first. 2147483648 and -2147483649
  // lie just outside the 32-bit signed range.
  const Case cases[] = {
      {" 540 , 960 ", core::ui::Point{540, 960}, "", ""},
      {"-5,+7", core::ui::Point{-5, 7}, "", ""},
      {"540", std::nullopt, "Coords must be in 'x,y' format (e.g., '540,960')", ""},
      {"1,2,3", std::nullopt, "Coords must be in 'x,y' format (e.g., '540,960')", ""},
      {"540,abc", std::nullopt, "Invalid y coordinate", "invalid digit found in string"},
      {"x,abc", std::nullopt, "Invalid x coordinate", "invalid digit found in string"},
      {",1", std::nullopt, "Invalid x coordinate", "cannot parse integer from empty string"},
      {"2147483648,1", std::nullopt, "Invalid x coordinate", "number too large to fit in target type"},
      {"1,-2147483649", std::nullopt, "Invalid y coordinate", "number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_coords(c.text);
    if (c.point) {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, *c.point);
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
    // A missing cause compares as "", which is how the format-error rows expect none.
    EXPECT_EQ(p.error().cause() ? p.error().cause()->message() : "", c.cause);
  }
}

}  // namespace
}  // namespace qlix_lib::commands::ui
