// The `adb` group's grammar as the whole command tree parses it, and the
// logcat request turned into what reaches the device.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "commands/adb/adb.h"

namespace qlix_lib::commands::adb {
namespace {

// Parses a full command line (without the program name) with the real tree.
cli::ParseOutcome parse(const std::vector<std::string>& args) {
  auto root = cli::Cli::command_tree();
  cli::prepare_for_parsing(*root);
  return cli::parse_command_line(*root, args);
}

TEST(AdbGrammarTest, ShellWordsKeepTheirOrderAndDashes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{"adb", "shell", "ls", "-la", "/sdcard"}, {"ls", "-la", "/sdcard"}},
      {{"--device", "x", "adb", "shell", "ls", "-l", "-a", "a", "b"}, {"ls", "-l", "-a", "a", "b"}},
      {{"adb", "shell", "echo", "--json", "-d", "y"}, {"echo", "--json", "-d", "y"}},
      {{"adb", "shell"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = parse(c.args);
    ASSERT_TRUE(p.cli) << p.exit_code;
    const auto& cmd = std::any_cast<const AdbCommand&>(p.cli->command->payload);
    ASSERT_TRUE(std::holds_alternative<Shell>(cmd));
    EXPECT_EQ(std::get<Shell>(cmd).commands, c.words);
  }
  // The top-level shortcut takes the same words.
  auto top = parse({"-d", "x", "shell", "ls", "-la", "/sdcard"});
  ASSERT_TRUE(top.cli);
  EXPECT_EQ(top.cli->device, "x");
  EXPECT_EQ(std::any_cast<const cli::ShellArgs&>(top.cli->command->payload).commands,
            (std::vector<std::string>{"ls", "-la", "/sdcard"}));
}

TEST(AdbGrammarTest, LogcatOptions) {
  auto p = parse({"adb", "logcat",       "-n",   "20", "-t",    "Unity", "-l", "w",  "--filter", "A:I B", "--filter",
                  "C:E", "--log-format", "time", "-b", "crash", "--pid", "42", "-e", "x|y",      "-C",    "-f"});
  ASSERT_TRUE(p.cli) << p.exit_code;
  const auto& l = std::get<Logcat>(std::any_cast<const AdbCommand&>(p.cli->command->payload));
  EXPECT_EQ(l.lines, 20u);
  EXPECT_EQ(l.tag, "Unity");
  EXPECT_EQ(l.level, "w");
  EXPECT_EQ(l.filter, (std::vector<std::string>{"A:I B", "C:E"}));
  EXPECT_EQ(l.out_format, "time");
  EXPECT_EQ(l.buffer, "crash");
  EXPECT_EQ(l.pid, 42u);
  EXPECT_EQ(l.regex, "x|y");
  EXPECT_TRUE(l.clear);
  EXPECT_TRUE(l.follow);

  auto defaults = parse({"adb", "logcat"});
  ASSERT_TRUE(defaults.cli);
  const auto& d = std::get<Logcat>(std::any_cast<const AdbCommand&>(defaults.cli->command->payload));
  EXPECT_EQ(d.lines, 100u);
  EXPECT_FALSE(d.follow || d.clear || d.pid || d.regex || d.tag);

  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"adb"},
                                             {"adb", "logcat", "-n", "x"},
                                             {"adb", "logcat", "--pid", "4294967296"},
                                             {"adb", "pull"},
                                             {"adb", "setprop", "a"},
                                             {"adb", "version", "extra"}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_EQ(parse(bad).exit_code, 2);
  }
}

TEST(AdbLogcatPlanTest, DumpLines) {
  struct Case {
    Logcat request;
    std::string line;
  };
  auto with = [](auto fill) {
    Logcat l;
    fill(l);
    return l;
  };
  const Case cases[] = {
      {Logcat{}, "logcat -d -t 100"},
      {with([](Logcat& l) { l.lines = 0; }), "logcat -d"},
      {with([](Logcat& l) { l.tag = "Unity"; }), "logcat -d -t 100 Unity:V '*:S'"},
      {with([](Logcat& l) {
         l.tag = "Unity";
         l.level = "W";
       }),
       "logcat -d -t 100 Unity:W '*:S'"},
      {with([](Logcat& l) { l.level = "warning"; }), "logcat -d -t 100 '*:W'"},
      {with([](Logcat& l) { l.level = "X"; }), "logcat -d -t 100"},
      {with([](Logcat& l) {
         l.tag = "Unity";
         l.filter = {"ActivityManager:I"};
       }),
       "logcat -d -t 100 ActivityManager:I Unity:V '*:S'"},
      {with([](Logcat& l) {
         l.filter = {"Unity:W *:S bad:Q"};
         l.pid = 42;
       }),
       "logcat -d -t 100 --pid 42 Unity:W '*:S'"},
      {with([](Logcat& l) {
         l.lines = 20;
         l.out_format = "time";
         l.regex = "crash";
       }),
       "logcat -d -t 20 -v time -e crash"},
      {with([](Logcat& l) {
         l.out_format = "THREADTIME";
         l.buffer = "Crash";
       }),
       "logcat -d -t 100 -v threadtime -b crash"},
      // Caller values with shell characters stay one word of the device shell.
      {with([](Logcat& l) { l.regex = "a|b; reboot"; }), "logcat -d -t 100 -e 'a|b; reboot'"},
      {with([](Logcat& l) { l.tag = "it's"; }), "logcat -d -t 100 'it'\\''s:V' '*:S'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto plan = plan_logcat(c.request);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->dump_command, c.line);
  }
}

TEST(AdbLogcatPlanTest, FollowKeepsFormatAndPatternAndDropsTheLineLimit) {
  Logcat l;
  l.follow = true;
  l.lines = 5;
  l.out_format = "brief";
  l.regex = "two words";
  auto plan = plan_logcat(l);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->follow_args, (std::vector<std::string>{"-v", "brief", "-e", "two words"}));
  l.out_format.reset();
  l.regex.reset();
  EXPECT_TRUE(plan_logcat(l)->follow_args.empty());
}

TEST(AdbLogcatPlanTest, BadFormatOrBufferIsRefusedWithTheTypedValue) {
  Logcat l;
  l.out_format = "Fancy";
  EXPECT_EQ(plan_logcat(l).error().message(),
            "Invalid format 'Fancy'. Valid: brief, long, process, raw, tag, thread, threadtime, time");
  l.out_format.reset();
  l.buffer = "bogus";
  EXPECT_EQ(plan_logcat(l).error().message(),
            "Invalid buffer 'bogus'. Valid: main, system, crash, radio, events, all, default");
}

TEST(AdbCommandTest, DefaultPullDestinationAndShortcuts) {
  EXPECT_EQ(default_pull_destination("/sdcard/a/b.txt"), "./b.txt");
  EXPECT_EQ(default_pull_destination("/sdcard/a/"), "./");
  EXPECT_EQ(default_pull_destination("plain"), "./plain");

  cli::LogArgs log;
  log.lines = 5;
  log.tag = "X";
  log.level = "W";
  log.clear = true;
  const auto l = std::get<Logcat>(from_log_args(log));
  EXPECT_EQ(plan_logcat(l)->dump_command, "logcat -d -t 5 X:W '*:S'");
  EXPECT_TRUE(l.clear);
  EXPECT_FALSE(l.follow);
  EXPECT_TRUE(l.filter.empty());
}

TEST(AdbCommandTest, VersionAndLocalChecksNeedNoDevice) {
  std::ostringstream out, err;
  core::Context::Options options;
  options.out = &out;
  options.err = &err;
  core::Context context(options);
  ASSERT_TRUE(handle_adb_command(Version{}, context));
  EXPECT_EQ(out.str(), "qlix version 1.1.0\nSorvane Debug Bridge - ADB-compatible interface\n");
  auto push = handle_adb_command(Push{"/no/such/file", "/sdcard/x"}, context);
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().message(), "Local file not found: /no/such/file");
  auto install = handle_adb_command(Install{"/no/such.apk"}, context);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "APK file not found: /no/such.apk");
}

}  // namespace
}  // namespace qlix_lib::commands::adb
