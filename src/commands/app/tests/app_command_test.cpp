// The `app` group: its grammar through the real command tree, the list
// table's fixed widths and the details printout.
#include "commands/app/app.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"

namespace {

using qlix_lib::commands::app::AppCommand;
using qlix_lib::core::app::AppDetails;
using qlix_lib::core::app::AppInfo;
using qlix_lib::core::app::AppType;
using namespace qlix_lib::commands::app;

std::optional<AppCommand> parse(const std::vector<std::string>& args, int* code = nullptr) {
  auto root = qlix_lib::cli::Cli::command_tree();
  qlix_lib::cli::prepare_for_parsing(*root);
  auto outcome = qlix_lib::cli::parse_command_line(*root, args);
  if (code) *code = outcome.exit_code;
  if (!outcome.cli || !outcome.cli->command) return std::nullopt;
  return std::any_cast<AppCommand>(outcome.cli->command->payload);
}

TEST(AppCommandGrammar, ParsesEverySubcommand) {
  auto install = parse({"app", "install", "-g", "--downgrade", "x y.apk"});
  ASSERT_TRUE(install);
  EXPECT_EQ(install->kind, AppCommand::Kind::Install);
  EXPECT_EQ(install->apk, "x y.apk");
  EXPECT_TRUE(install->grant_permissions);
  EXPECT_FALSE(install->replace);
  EXPECT_TRUE(install->downgrade);

  auto uninstall = parse({"app", "uninstall", "-k", "com.a"});
  ASSERT_TRUE(uninstall);
  EXPECT_EQ(uninstall->package, "com.a");
  EXPECT_TRUE(uninstall->keep_data);

  auto launch = parse({"app", "launch", "com.example.app", "-a", ".MainActivity"});
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->activity, ".MainActivity");

  // A global option after the subcommand still reaches the root.
  auto fg = parse({"app", "foreground", "--json"});
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->kind, AppCommand::Kind::Foreground);

  struct Case {
    std::vector<std::string> args;
    AppType type;
    std::optional<std::string> filter;
  };
  const Case cases[] = {
      {{"app", "list"}, AppType::ThirdParty, std::nullopt},
      {{"app", "list", "-3"}, AppType::ThirdParty, std::nullopt},
      {{"app", "list", "-s"}, AppType::System, std::nullopt},
      {{"app", "list", "-s", "-a"}, AppType::All, std::nullopt},
      {{"app", "list", "--all", "-f", "game"}, AppType::All, std::string("game")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto cmd = parse(c.args);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(list_type(*cmd), c.type);
    EXPECT_EQ(cmd->filter, c.filter);
  }

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"app"}, {"app", "info"}, {"app", "stop", "a", "b"}, {"app", "list", "-x"}}) {
    int code = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse(bad, &code));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2);
  }
}

TEST(AppCommandOutput, ListTableWidths) {
  AppInfo game{"com.example.game", std::string("2.3.1"), std::nullopt, std::nullopt, false};
  AppInfo home{"com.ambrel.home", std::nullopt, std::nullopt, std::nullopt, true};
  const std::string long_name(64, 'p');
  AppInfo wide{long_name, std::nullopt, std::nullopt, std::nullopt, false};
  const std::string table = format_app_table({game, home, wide});
  std::istringstream in(table);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::string("Package") + std::string(53, ' ') + " Version" + std::string(8, ' ') + " Type      ");
  EXPECT_EQ(lines[1], std::string(85, '-'));
  EXPECT_EQ(lines[2].size(), 87u);
  EXPECT_EQ(lines[2].substr(61, 16), "2.3.1           ");
  EXPECT_EQ(lines[3].substr(61), "-               system    ");
  // A package longer than its column pushes the row to the right.
  EXPECT_EQ(lines[4], long_name + " -               user      ");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "3 apps found");
}

// The columns are counted in characters: a version with letters of more
// than one byte gets as many spaces as a plain one of the same length.
TEST(AppCommandOutput, ListTablePadsByCharacters) {
  AppInfo plain{"com.example.a", std::string("1.0-beta"), std::nullopt, std::nullopt, false};
  AppInfo accented{"com.example.b", std::string("1.0-bêta"), std::nullopt, std::nullopt, false};
  const std::string table = format_app_table({plain, accented});
  std::istringstream in(table);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2].substr(61), "1.0-beta        user      ");
  EXPECT_EQ(lines[3].substr(61), "1.0-bêta        user      ");
}

TEST(AppCommandOutput, DetailsPrintout) {
  AppDetails d;
  d.package = "com.example.game";
  d.version_name = "2.3.1";
  d.install_path = "/data/app/x";
  d.uid = "10042";
  d.last_update_time = "2024-04-02 10:20:30";
  std::ostringstream out;
  print_app_details(d, out);
  EXPECT_EQ(out.str(),
            "Package: com.example.game\nVersion: 2.3.1\nInstall Path: /data/app/x\nLast Update: 2024-04-02 "
            "10:20:30\nType: user\n");
  AppDetails bare;
  bare.package = "p";
  bare.is_system = true;
  std::ostringstream out2;
  print_app_details(bare, out2);
  EXPECT_EQ(out2.str(), "Package: p\nType: system\n");
}

}  // namespace
