#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "commands/adb/adb.h"
#include "commands/options.h"
#include "main/entry.h"
#include "test_support/scoped_env.h"

namespace qlix_lib::cli {
namespace {

struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  auto root = Cli::command_tree();
  root->set_version_flag("-V,--version", "qlix " + display_version());
  prepare_for_parsing(*root);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Parsed p;
  p.outcome = parse_command_line(*root, args);
  p.out = ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

TEST(CliTest, GlobalOptionsParseAtAnyDepth) {
  test_support::ScopedEnv env;
  env.unset("QLIX_DEVICE");
  struct Case {
    std::vector<std::string> args;
    OutputFormat effective;
    std::optional<std::string> device;
    int verbose;
    int quiet;
  } cases[] = {
      {{"config", "list"}, OutputFormat::Table, std::nullopt, 0, 0},
      {{"--format", "JSON", "config", "list"}, OutputFormat::Json, std::nullopt, 0, 0},
      {{"config", "list", "--format", "Plain"}, OutputFormat::Plain, std::nullopt, 0, 0},
      {{"--json", "--format", "plain", "config", "list"}, OutputFormat::Json, std::nullopt, 0, 0},
      {{"config", "list", "--json"}, OutputFormat::Json, std::nullopt, 0, 0},
      {{"config", "--device", "abc", "list"}, OutputFormat::Table, "abc", 0, 0},
      {{"-d", "abc", "config", "list", "-vv"}, OutputFormat::Table, "abc", 2, 0},
      {{"-v", "config", "-v", "list", "-v"}, OutputFormat::Table, std::nullopt, 3, 0},
      {{"config", "list", "-qq"}, OutputFormat::Table, std::nullopt, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.outcome.cli.has_value()) << p.err;
    const Cli& cli = *p.outcome.cli;
    EXPECT_EQ(cli.effective_format(), c.effective);
    EXPECT_EQ(cli.device, c.device);
    EXPECT_EQ(cli.verbose, c.verbose);
    EXPECT_EQ(cli.quiet, c.quiet);
    ASSERT_TRUE(cli.command.has_value());
    EXPECT_EQ(cli.command->name, "config");
    EXPECT_EQ(cli.command->path, std::vector<std::string>{"list"});
  }
}

TEST(CliTest, DeviceFallsBackToTheEnvironment) {
  test_support::ScopedEnv env;
  env.set("QLIX_DEVICE", "from-env");
  EXPECT_EQ(parse({"config", "list"}).outcome.cli->device, "from-env");
  EXPECT_EQ(parse({"--device", "flag", "config", "list"}).outcome.cli->device, "flag");
  // An empty serial names no device, from the variable or the option
  // (regression: "" reached the built-in client, which failed "invalid
  // device serial" where the adb program took the only headset).
  EXPECT_EQ(parse({"-d", "", "config", "list"}).outcome.cli->device, "from-env");
  env.set("QLIX_DEVICE", "");
  EXPECT_EQ(parse({"config", "list"}).outcome.cli->device, std::nullopt);
  EXPECT_EQ(parse({"--device", "", "config", "list"}).outcome.cli->device, std::nullopt);
  EXPECT_EQ(parse({"-d", "S", "config", "list"}).outcome.cli->device, "S");
}

TEST(CliTest, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string in_stderr;
  } cases[] = {
      {{"no-such-command"}, "no-such-command"},
      {{"--format", "xml", "config", "list"}, "Unknown output format: xml"},
      {{"-v", "-q", "config", "list"}, "excludes"},
      {{"-v", "config", "list", "-q"}, "--quiet excludes --verbose"},
      {{"completions"}, "shell"},
      {{"completions", "tcsh"}, "tcsh"},
      {{"config", "get", "no-such-key"}, "no-such-key"},
      {{"--no-such-option"}, "--no-such-option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.cli.has_value());
    EXPECT_EQ(p.outcome.exit_code, 2);
    EXPECT_NE(p.err.find(c.in_stderr), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
}

TEST(CliTest, CountsOutsideTheirRangeAreUsageErrorsThatTheHelpAgreesWith) {
  // Regression: `perf traces -l 0` was refused as "not in range 0.000000 to"
  // a 309-digit number; `input key --count 0`, which the help offered as
  // valid, failed at run time with status 1.
  struct Case {
    std::vector<std::string> args;
    std::string in_stderr;
  } cases[] = {
      {{"perf", "traces", "-l", "0"}, "--limit: Value 0 not in range 1 to 4294967295"},
      {{"perf", "traces", "--limit", "-1"}, "--limit: Value -1 not in range 1 to 4294967295"},
      {{"input", "key", "back", "--count", "0"}, "--count: Value 0 not in range 1 to 1000"},
      {{"input", "key", "back", "--count", "1001"}, "--count: Value 1001 not in range 1 to 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.cli.has_value());
    EXPECT_EQ(p.outcome.exit_code, 2);
    EXPECT_NE(p.err.find(c.in_stderr), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("0.000000"), std::string::npos) << p.err;
  }
  for (const char* count : {"1", "1000"}) {
    Parsed p = parse({"input", "key", "back", "--count", count});
    EXPECT_TRUE(p.outcome.cli.has_value()) << count << ": " << p.err;
  }
  EXPECT_TRUE(parse({"perf", "traces", "-l", "1"}).outcome.cli.has_value());
  Parsed help = parse({"input", "key", "--help"});
  EXPECT_NE(help.out.find("[1 - 1000]"), std::string::npos) << help.out;
  help = parse({"perf", "traces", "--help"});
  EXPECT_NE(help.out.find("[1 - 4294967295]"), std::string::npos) << help.out;
}

TEST(CliTest, GroupWithoutSubcommandPrintsItsHelpOnStderr) {
  Parsed p = parse({"config"});
  EXPECT_EQ(p.outcome.exit_code, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err.find("Manage qlix configuration settings"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("set-adb-path"), std::string::npos) << p.err;
}

TEST(CliTest, HelpAndVersionPrintOnStdout) {
  Parsed version = parse({"-V"});
  EXPECT_EQ(version.outcome.exit_code, 0);
  EXPECT_EQ(version.out, "qlix 1.1.0dev\n");

  Parsed help = parse({"config", "list", "--help"});
  EXPECT_EQ(help.outcome.exit_code, 0);
  EXPECT_FALSE(help.outcome.cli.has_value());
  EXPECT_NE(help.out.find("List all configuration settings"), std::string::npos);
  // Global options show in every command's help; the banner only at the root.
  EXPECT_NE(help.out.find("--device"), std::string::npos);
  EXPECT_EQ(help.out.find("Zelt collects"), std::string::npos);

  Parsed sub = parse({"help", "config", "get"});
  EXPECT_EQ(sub.outcome.exit_code, 0);
  EXPECT_NE(sub.out.find("Get a configuration value"), std::string::npos) << sub.out;

  Parsed bad = parse({"help", "nope"});
  EXPECT_EQ(bad.outcome.exit_code, 2);
}

TEST(CliTest, RootHelpListsVisibleCommandsOnly) {
  Parsed p = parse({"--help"});
  EXPECT_NE(p.out.find("config"), std::string::npos);
  EXPECT_NE(p.out.find("-V,--version"), std::string::npos);
  for (const char* hidden : {"self-update", "completions"}) {
    EXPECT_EQ(p.out.find(hidden), std::string::npos) << hidden;
  }
}

TEST(CliTest, CompletionsTakesOneOfFiveShells) {
  for (auto [word, type] : std::vector<std::pair<std::string, ShellType>>{{"bash", ShellType::Bash},
                                                                          {"zsh", ShellType::Zsh},
                                                                          {"fish", ShellType::Fish},
                                                                          {"powershell", ShellType::PowerShell},
                                                                          {"elvish", ShellType::Elvish}}) {
    Parsed p = parse({"completions", word});
    ASSERT_TRUE(p.outcome.cli.has_value()) << word;
    EXPECT_EQ(std::any_cast<CompletionsArgs>(p.outcome.cli->command->payload).shell, type);
  }
}

TEST(CliTest, ShellWordsFromTheFirstOneOnBelongToTheShell) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"shell", "ls", "-la", "/sdcard"}, {"shell", "--", "ls", "-la", "/sdcard"}},
      {{"--json", "shell", "ls", "--json"}, {"--json", "shell", "--", "ls", "--json"}},
      {{"-d", "x", "shell", "-d", "y", "ls"}, {"-d", "x", "shell", "-d", "y", "--", "ls"}},
      {{"shell"}, {"shell"}},
      {{"shell", "--", "ls"}, {"shell", "--", "ls"}},
      {{"config", "list"}, {"config", "list"}},
      {{"-d", "shell", "config"}, {"-d", "shell", "config"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(protect_shell_words(c.in), c.out);
  }

  ShellCommand app("shell test", "shell", nullptr, ShellArgs{});
  declare_shell_args(app);
  std::vector<std::string> reversed = {"/sdcard", "-la", "ls", "--"};
  app.parse(reversed);
  EXPECT_EQ(shell_args_from_matches(app).commands, (std::vector<std::string>{"ls", "-la", "/sdcard"}));
}

// A "--" in front of the command's name runs nothing: a usage error, for
// every form (global options before it or not), never the root help with
// status 0. After `shell` it keeps its meaning.
TEST(CliTest, DoubleDashBeforeTheCommandIsAUsageError) {
  test_support::ScopedEnv env;
  env.unset("QLIX_DEVICE");
  const std::vector<std::vector<std::string>> refused = {
      {"--", "device", "list"},
      {"--json", "--", "device", "list"},
      {"-d", "S", "--", "shell", "echo", "hi"},
      {"-d", "S", "--", "app", "uninstall", "com.example.reporter"},
      {"--format", "json", "--", "device", "list"},
      {"--", "version"},
      {"--", "foo"},
  };
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p = parse(args);
    EXPECT_EQ(p.outcome.exit_code, 2);
    EXPECT_FALSE(p.outcome.cli.has_value() && p.outcome.cli->command);
    EXPECT_NE(p.err.find("before the command name"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
  Parsed shell = parse({"-d", "S", "shell", "--", "echo", "hi"});
  ASSERT_TRUE(shell.outcome.cli.has_value());
  ASSERT_TRUE(shell.outcome.cli->command);
  EXPECT_EQ(std::any_cast<ShellArgs>(shell.outcome.cli->command->payload).commands,
            (std::vector<std::string>{"echo", "hi"}));
}

// A "--" ends qlix's options of `shell` and `adb shell`, as the platform's
// adb takes it: every word after it is the device command's, dashes and
// qlix's own option names included.
TEST(CliTest, DoubleDashEndsTheShellOptions) {
  test_support::ScopedEnv env;
  env.unset("QLIX_DEVICE");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
    std::optional<std::string> device;
  } cases[] = {
      {{"shell", "--", "echo", "x"}, {"echo", "x"}, std::nullopt},
      {{"-d", "S", "shell", "--", "-x"}, {"-x"}, "S"},
      {{"shell", "-d", "S", "--", "-d", "T", "--help", "--", "ls"}, {"-d", "T", "--help", "--", "ls"}, "S"},
      {{"shell", "--"}, {}, std::nullopt},
      {{"shell", "echo", "a", "--", "b"}, {"echo", "a", "--", "b"}, std::nullopt},
      {{"--json", "shell", "--", "--json"}, {"--json"}, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool through_adb : {false, true}) {
      std::vector<std::string> args = c.args;
      if (through_adb) args.insert(std::find(args.begin(), args.end(), "shell"), "adb");
      SCOPED_TRACE(::testing::PrintToString(args));
      Parsed p = parse(args);
      ASSERT_TRUE(p.outcome.cli.has_value()) << p.err;
      ASSERT_TRUE(p.outcome.cli->command.has_value());
      EXPECT_EQ(p.outcome.cli->device, c.device);
      std::vector<std::string> words;
      if (through_adb) {
        const auto& adb = std::any_cast<const commands::adb::AdbCommand&>(p.outcome.cli->command->payload);
        ASSERT_TRUE(std::holds_alternative<commands::adb::Shell>(adb));
        words = std::get<commands::adb::Shell>(adb).commands;
      } else {
        words = std::any_cast<const ShellArgs&>(p.outcome.cli->command->payload).commands;
      }
      EXPECT_EQ(words, c.words);
    }
  }
  // Not the shell's: a "--" elsewhere is the parser's as before.
  EXPECT_EQ(parse({"config", "--", "list"}).outcome.exit_code, 2);
}

TEST(CliTest, LogOptionsAndTheirDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t lines;
    std::optional<std::string> tag;
    std::optional<std::string> level;
    bool clear;
  } cases[] = {
      {{}, 100, std::nullopt, std::nullopt, false},
      {{"-n", "50", "-t", "MyTag"}, 50, "MyTag", std::nullopt, false},
      {{"--lines", "4294967295", "--level", "W", "-c"}, 4294967295u, std::nullopt, "W", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LogCommand app("log test", "log", nullptr, LogArgs{});
    declare_log_args(app);
    std::vector<std::string> reversed(c.args.rbegin(), c.args.rend());
    app.parse(reversed);
    LogArgs got = log_args_from_matches(app);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.tag, c.tag);
    EXPECT_EQ(got.level, c.level);
    EXPECT_EQ(got.clear, c.clear);
  }
  LogCommand app("log test", "log", nullptr, LogArgs{});
  declare_log_args(app);
  std::vector<std::string> too_big = {"4294967296", "-n"};
  EXPECT_THROW(app.parse(too_big), CLI::ValidationError);
}

TEST(CliTest, CommandRowsKeepTheirOrder) {
  const auto& rows = command_table();
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows.front().name, "adb");
  EXPECT_EQ(rows[5].alias, "cast");
  EXPECT_EQ(rows.back().name, "completions");
  int hidden = 0;
  for (const auto& r : rows) hidden += r.hidden ? 1 : 0;
  EXPECT_EQ(hidden, 6);
  EXPECT_TRUE(Commands::has_subcommand("xxvscode"));
  EXPECT_FALSE(Commands::has_subcommand("cast"));
}

}  // namespace
}  // namespace qlix_lib::cli
