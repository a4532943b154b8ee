// The `mcp` group's command line: the records that parsing fills, and the
// combinations the parser refuses.
#include "commands/mcp/mcp.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace {

using namespace qlix_lib::commands::mcp;

// Parses `args` against a fresh `mcp` command; absent on a usage error.
std::optional<McpCommand> parse(std::vector<std::string> args) {
  CLI::App root("test");
  CLI::App* mcp = root.add_subcommand("mcp");
  declare(*mcp);
  args.insert(args.begin(), "mcp");
  std::reverse(args.begin(), args.end());
  try {
    root.parse(args);
  } catch (const CLI::ParseError&) {
    return std::nullopt;
  }
  auto r = from_matches(*mcp);
  if (!r) return std::nullopt;
  return *r;
}

InstallTarget target(std::vector<std::string> args) {
  args.insert(args.begin(), "install");
  auto c = parse(args);
  EXPECT_TRUE(c.has_value());
  if (!c) return {};
  return std::get<McpInstallArgs>(c->subcommand).target;
}

TEST(McpCommandLine, ServerOptions) {
  qlix_lib::test_support::ScopedEnv env;
  env.unset("ZELT_PELLIN_TOKEN");
  auto plain = parse({"server"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<server::McpServerArgs>(plain->subcommand), server::McpServerArgs{});

  auto all = parse({"server", "--transport", "STDIO", "--log-level", "warn", "--log-output", "FILE", "--log-file",
                    "x.log", "--debug", "--zelt-pellin-token", "tok", "--no-telemetry", "--enable-full-docs",
                    "--disable-perf-tools"});
  ASSERT_TRUE(all);
  const auto& a = std::get<server::McpServerArgs>(all->subcommand);
  EXPECT_EQ(a.transport, "STDIO");
  EXPECT_EQ(a.log_level, "warn");
  EXPECT_EQ(a.log_output, "FILE");
  EXPECT_EQ(a.log_file, "x.log");
  EXPECT_TRUE(a.debug && a.no_telemetry && a.enable_full_docs && a.disable_perf_tools);
  EXPECT_EQ(a.zelt_pellin_token, "tok");

  env.set("ZELT_PELLIN_TOKEN", "from-env");
  EXPECT_EQ(std::get<server::McpServerArgs>(parse({"server"})->subcommand).zelt_pellin_token, "from-env");
  EXPECT_EQ(
      std::get<server::McpServerArgs>(parse({"server", "--zelt-pellin-token", "cli"})->subcommand).zelt_pellin_token,
      "cli");
}

TEST(McpCommandLine, InstallTargets) {
  InstallTarget cursor = target({"cursor"});
  EXPECT_EQ(cursor.kind, InstallTarget::Kind::Cursor);
  EXPECT_EQ(cursor.common, CommonInstallArgs{});
  EXPECT_EQ(cursor.common.name, "qlix");

  InstallTarget vs = target(
      {"vscode", "--file", "-y", "--name", "tools", "--workspace", "w", "--kestrav", "--dry-run"});
  EXPECT_TRUE(vs.file && vs.kestrav && vs.common.confirm && vs.common.dry_run);
  EXPECT_EQ(vs.common.name, "tools");
  EXPECT_EQ(vs.workspace, std::filesystem::path("w"));

  InstallTarget project = target({"project"});
  EXPECT_EQ(project.project, std::nullopt);
  EXPECT_EQ(project.dotfile, std::nullopt);
  EXPECT_EQ(project.command_type, std::nullopt);
  project = target({"project", "-p", "../rel", "--command-type", "bunx", "--dotfile", "false"});
  EXPECT_EQ(project.project, std::filesystem::path("../rel"));
  EXPECT_EQ(project.command_type, CommandType::Bunx);
  EXPECT_EQ(project.dotfile, false);
  EXPECT_EQ(target({"android-studio", "--version", "AndroidStudio2024.2"}).version, "AndroidStudio2024.2");
  EXPECT_TRUE(target({"claude-code", "--execute"}).execute);
}

TEST(McpCommandLine, UsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"install"},
           {"install", "nowhere"},
           {"install", "--dry-run", "cursor"},
           {"install", "zed", "--workspace", "w"},
           {"install", "cursor", "--file"},
           {"install", "vscode-insiders", "--kestrav"},
           {"install", "project", "--dotfile"},
           {"install", "project", "--dotfile", "yes"},
           {"install", "project", "--command-type", "pnpm"},
           {"install", "cursor", "--name"},
       }) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    EXPECT_FALSE(parse(args).has_value());
  }
}

}  // namespace
