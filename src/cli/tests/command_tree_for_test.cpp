// The tree for one command line (Cli::command_tree_for) must parse exactly
// as the complete tree does: same record, same exit status, same texts on
// both streams. Every command path of the complete tree is run through both
// with a set of variations, next to hand-picked lines around the edges of
// the choice (global options with values, words that name other commands).
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "banner.h"
#include "cli/cli.h"
#include "main/dispatcher.h"
#include "main/entry.h"
#include "test_support/scoped_env.h"

namespace qlix_lib::cli {
namespace {

struct Run {
  int exit_code = 0;
  std::string out;
  std::string err;
  std::string record;  // the parsed command line, as text
};

// What a parsed command line holds, written out so two can be compared.
std::string describe(const Cli& cli) {
  std::string out = "device=" + cli.device.value_or("<none>");
  out += " format=" + std::to_string(static_cast<int>(cli.format)) + " json=" + std::to_string(cli.json);
  out += " markdown=" + std::to_string(cli.markdown_help) + " v=" + std::to_string(cli.verbose) +
         " q=" + std::to_string(cli.quiet);
  if (cli.command) {
    out += " command=" + cli.command->name + " name=" + get_command_name(*cli.command);
    for (const std::string& p : cli.command->path) out += " /" + p;
    out += " request=" + build_request_json(*cli.command).value_or("<none>");
    out += " payload=" + std::to_string(cli.command->payload.has_value());
  }
  return out;
}

// Prepares `root` as the program's entry does and parses `args` against it.
Run parse_with(std::unique_ptr<CLI::App> root, const std::vector<std::string>& args) {
  attach_banner(*root, banner::banner_string());
  root->set_version_flag("-V,--version", "qlix " + display_version(), "Print version");
  prepare_for_parsing(*root);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ParseOutcome outcome = parse_command_line(*root, args);
  Run run;
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  run.exit_code = outcome.exit_code;
  run.record = outcome.cli ? describe(*outcome.cli) : "<no parse>";
  return run;
}

size_t top_level_count(CLI::App& root) {
  size_t n = 0;
  for (const CLI::App* sub : root.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_name() != "help") ++n;
  }
  return n;
}

// Commands below the top level (their `help` entries left out).
size_t nested_count(CLI::App& app) {
  size_t n = 0;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    for (CLI::App* inner : sub->get_subcommands([](CLI::App*) { return true; })) {
      if (inner->get_name() != "help") n += 1 + nested_count(*inner);
    }
  }
  return n;
}

void expect_same_parse(const std::vector<std::string>& args) {
  SCOPED_TRACE(::testing::PrintToString(args));
  const Run full = parse_with(Cli::command_tree(), args);
  const Run reduced = parse_with(Cli::command_tree_for(args), args);
  EXPECT_EQ(reduced.exit_code, full.exit_code);
  EXPECT_EQ(reduced.record, full.record);
  EXPECT_EQ(reduced.out, full.out);
  EXPECT_EQ(reduced.err, full.err);
}

// Every command path of the complete tree, outermost word first.
void collect_paths(CLI::App& app, std::vector<std::string>& path, std::vector<std::vector<std::string>>& out) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    path.push_back(sub->get_name());
    out.push_back(path);
    collect_paths(*sub, path, out);
    path.pop_back();
  }
}

TEST(CommandTreeFor, EveryCommandParsesAsWithTheWholeTree) {
  test_support::ScopedEnv env;
  env.unset("QLIX_DEVICE");
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> path;
  collect_paths(*Cli::command_tree(), path, paths);
  ASSERT_GT(paths.size(), 26u);
  for (const auto& p : paths) {
    auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
      std::vector<std::string> args = std::move(before);
      args.insert(args.end(), p.begin(), p.end());
      args.insert(args.end(), after.begin(), after.end());
      return args;
    };
    expect_same_parse(with({}, {}));
    expect_same_parse(with({}, {"--help"}));
    expect_same_parse(with({}, {"--no-such-option"}));
    expect_same_parse(with({}, {"stray-word"}));
    expect_same_parse(with({"-d", "SERIAL", "-v"}, {"--json"}));
    expect_same_parse(with({"--format", "plain"}, {"-q", "--format", "xml"}));
  }
}

TEST(CommandTreeFor, EdgesOfTheChoiceParseAsWithTheWholeTree) {
  test_support::ScopedEnv env;
  env.unset("QLIX_DEVICE");
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--help"},
      {"-h"},
      {"-v", "--help"},
      {"--help", "device"},
      {"-V"},
      {"--version"},
      {"-v", "-V"},
      {"--version", "device", "list"},
      {"help"},
      {"help", "device", "list"},
      {"device", "help"},
      {"device", "help", "list"},
      {"device", "help", "no-such"},
      {"device", "list", "help"},
      {"device", "list", "app"},
      {"device", "list", "cast"},
      {"device", "list", "device"},
      {"device", "list", "--json", "app", "list"},
      {"device"},
      {"device", "-h"},
      {"device", "--help-all"},
      {"device", "list", "--json"},
      {"device", "--json", "list"},
      {"device", "-v", "list", "-q"},
      {"-v", "device", "-v", "list", "-v"},
      {"device", "list", "stray", "--json"},
      {"device", "list", "-V"},
      {"config", "-d", "abc", "list"},
      {"device", "list", "-d"},
      {"device", "list", "--format"},
      {"--device=abc", "device", "list"},
      {"--format=json", "device", "list"},
      {"-d", "--json", "device", "list"},
      {"-d", "", "device", "list"},
      {"-dabc", "device", "list"},
      {"-vvq", "device", "list"},
      {"-vd", "abc", "device", "list"},
      {"-d", "device", "device", "list"},
      {"--format", "device", "list"},
      {"--", "device", "list"},
      {"-", "device", "list"},
      {"--markdown-help"},
      {"device", "list", "--markdown-help"},
      {"--markdown-help", "device", "list"},
      {"completions", "bash"},
      {"completions", "tcsh"},
      {"no-such-command", "list"},
      {"cast", "--help"},
      {"casting", "start"},
      {"log", "-n", "5", "-t", "Unity"},
      {"log", "-n", "x"},
      {"shell"},
      {"shell", "ls", "-la", "/sdcard"},
      {"shell", "-d", "abc", "echo", "--json"},
      {"shell", "--", "ls"},
      {"shell", "echo", "device"},
      {"-v", "shell", "getprop", "ro.serialno"},
      {"config", "get", "no-such-key"},
      {"config", "set"},
      {"self-update"},
      {"self-update", "now"},
      {"perf", "--help"},
      {"mcp", "server", "--help"},
      {"telemetry", "--help"},
      {"auth", "--help"},
  };
  for (const auto& args : lines) expect_same_parse(args);
}

TEST(CommandTreeFor, BuildsOneGroupOnlyWhenTheLineAllowsIt) {
  const size_t all = top_level_count(*Cli::command_tree());
  ASSERT_GT(all, 1u);
  ASSERT_GT(nested_count(*Cli::command_tree()), 0u);
  // `nested`: whether the commands come with their own subcommands (the
  // root's help alone names the top-level ones only).
  struct Case {
    std::vector<std::string> args;
    size_t commands;
    bool nested;
  } cases[] = {
      {{"device", "list", "--json"}, 1, true},
      {{"-d", "abc", "--format", "plain", "-vv", "device", "list"}, 1, true},
      {{"--device=abc", "--json", "config", "list"}, 1, true},
      {{"cast", "start"}, 1, true},
      {{"shell", "ls"}, 1, false},
      {{"-V"}, 0, false},
      {{"--version"}, 0, false},
      {{}, all, false},
      {{"--help"}, all, false},
      {{"-h"}, all, false},
      {{"help"}, all, false},
      {{"-v", "--help"}, all, true},
      {{"--help", "device"}, all, true},
      {{"-v", "-V"}, all, true},
      {{"--version", "device", "list"}, all, true},
      {{"help", "device"}, all, true},
      {{"completions", "bash"}, all, true},
      {{"--markdown-help", "device", "list"}, all, true},
      {{"device", "list", "app"}, all, true},
      {{"device", "list", "help"}, all, true},
      {{"-d", "--json", "device", "list"}, all, true},
      {{"no-such-command"}, all, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto tree = Cli::command_tree_for(c.args);
    EXPECT_EQ(top_level_count(*tree), c.commands);
    EXPECT_EQ(nested_count(*tree) > 0, c.nested);
  }
}

TEST(CommandTreeFor, DeclaresOnlyTheDeviceSubcommandTheLineReaches) {
  auto whole = Cli::command_tree();
  const size_t all = whole->get_subcommand("device")->get_subcommands([](CLI::App*) { return true; }).size();
  ASSERT_GT(all, 1u);
  struct Case {
    std::vector<std::string> args;
    size_t subcommands;  // declared under `device`
  } cases[] = {
      {{"device", "list"}, 1},
      {{"-d", "abc", "device", "--json", "list", "-v"}, 1},
      {{"device", "configure-testing", "setup"}, 1},
      {{"device", "list", "stray-word"}, 1},
      {{"device", "list", "reboot"}, all},
      {{"device", "list", "help"}, all},
      {{"device", "--help"}, all},
      {{"device", "no-such"}, all},
      {{"device"}, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto tree = Cli::command_tree_for(c.args);
    CLI::App* device = tree->get_subcommand("device");
    EXPECT_EQ(device->get_subcommands([](CLI::App*) { return true; }).size(), c.subcommands);
  }
}

}  // namespace
}  // namespace qlix_lib::cli
