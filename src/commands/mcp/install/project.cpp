#include "commands/mcp/install/project.h"

#include <iostream>

#include "auth/token.h"
#include "utils/text.h"

namespace qlix_lib::commands::mcp::install::project {

std::pair<bool, std::optional<std::string>> determine_config_format(const fs::path& directory,
                                                                    std::optional<bool> dotfile) {
  if (dotfile) return {*dotfile, std::nullopt};
  std::error_code ec;
  const bool plain = fs::exists(directory / "mcp.json", ec);
  const bool dot = fs::exists(directory / ".mcp.json", ec);
  if (plain && dot) {
    return {false, "Found both .mcp.json and mcp.json - using mcp.json. Use --dotfile to specify."};
  }
  return {!plain && dot, std::nullopt};
}

fs::path get_project_config_path(const fs::path& directory, bool dotfile) {
  return directory / (dotfile ? ".mcp.json" : "mcp.json");
}

bool is_interactive_tty(const Console& console) { return console.input_is_terminal && console.output_is_terminal; }

Expected<CommandType> determine_command_type(Console& console, const InstallTarget& target, bool interactive) {
  if (target.command_type) return *target.command_type;
  const bool bunx = is_running_under_bunx();
  if (!interactive || target.common.confirm) return bunx ? CommandType::Bunx : CommandType::Npx;
  console.out << "\n"
                 "For project-local configurations, we recommend using a portable command\n"
                 "instead of an absolute path. Choose how to invoke qlix:\n"
                 "\n"
                 "  1. npx -y qlix  (recommended)\n"
                 "     • Works on any machine with npm/Node.js installed\n"
                 "     • Automatically downloads the latest version if not cached\n"
                 "     • Best for team projects with diverse setups\n"
                 "\n"
                 "  2. bunx qlix\n"
                 "     • Works on any machine with Bun installed\n"
                 "     • Faster startup than npx\n"
                 "     • Good if your team standardizes on Bun\n"
                 "\n"
                 "  3. qlix\n"
                 "     • Assumes qlix is installed and in PATH\n"
                 "     • Fastest startup (no package manager overhead)\n"
                 "     • Requires manual installation on each machine\n"
                 "\n";
  console.out << "Select option [1/2/3] (default: " << (bunx ? "2" : "1") << "): " << std::flush;
  if (!console.out) return unexpected(Error("Failed to write to standard output"));
  std::string line;
  if (!std::getline(console.in, line)) {
    if (console.in.bad()) return unexpected(Error("Failed to read from standard input"));
    console.out << "\n";
  }
  const std::string answer(utils::trim(line));
  if (answer.empty()) return bunx ? CommandType::Bunx : CommandType::Npx;
  if (answer == "1" || answer == "npx") return CommandType::Npx;
  if (answer == "2" || answer == "bunx" || answer == "bun") return CommandType::Bunx;
  if (answer == "3" || answer == "path" || answer == "qlix") return CommandType::Path;
  console.out << "Invalid selection, using default (npx)\n";
  return CommandType::Npx;
}

McpServerConfig generate_config_for_command_type(CommandType type) {
  switch (type) {
    case CommandType::Npx: return generate_npx_mcp_config();
    case CommandType::Bunx: return generate_bunx_mcp_config();
    case CommandType::Path: return McpServerConfig{"qlix", {"mcp", "server"}, Json::object()};
  }
  return generate_npx_mcp_config();
}

std::string display_text(CommandType type) {
  switch (type) {
    case CommandType::Npx: return "npx -y qlix (portable via npm)";
    case CommandType::Bunx: return "bunx qlix (portable via bun)";
    case CommandType::Path: return "qlix (requires PATH)";
  }
  return "";
}

Expected<void> install_project(InstallContext& context, const InstallTarget& target) {
  std::error_code ec;
  fs::path directory;
  if (target.project && target.project->is_absolute()) {
    directory = *target.project;
  } else {
    fs::path cwd = fs::current_path(ec);
    if (ec) return unexpected(Error("Failed to get current directory", Error(IoError(ec).message())));
    directory = target.project ? cwd / *target.project : cwd;
  }
  if (!fs::exists(directory, ec)) {
    return unexpected(Error("Project directory does not exist: " + path_text(directory)));
  }
  if (!fs::is_directory(directory, ec)) return unexpected(Error("Path is not a directory: " + path_text(directory)));

  Console& console = context.console;
  auto [dotfile, warning] = determine_config_format(directory, target.dotfile);
  if (warning) console.out << "⚠️  " << *warning << "\n\n";
  auto type = determine_command_type(console, target, is_interactive_tty(console));
  if (!type) return unexpected(type.error());
  const fs::path path = get_project_config_path(directory, dotfile);
  const std::string file_name = path.filename().string();
  JsonInstall install = mcp_servers_install("Project (" + file_name + ")", path, target.common,
                                            generate_config_for_command_type(*type));
  const CommandType chosen = *type;
  install.closing = [chosen, directory, file_name](Console& c) {
    c.out << "\n   Command type: " << display_text(chosen) << "\n";
    std::error_code e;
    const fs::path gitignore = directory / ".gitignore";
    if (!fs::exists(gitignore, e)) return;
    std::string text = auth::token::read_text_file(gitignore).value_or("");
    if (text.find(file_name) != std::string::npos) return;
    c.out << "\n💡 Tip: Consider adding " << file_name << " to .gitignore if it contains\n"
          << "   user-specific settings, or commit it to share with your team.\n";
  };
  return run_json_install(context, install);
}

}  // namespace qlix_lib::commands::mcp::install::project
