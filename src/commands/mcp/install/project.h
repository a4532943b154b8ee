// `qlix mcp install project`: the entry goes into mcp.json or .mcp.json of a
// project directory, with a portable command (npx, bunx or the bare program
// name) since the file travels between machines.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "commands/mcp/install/common.h"

namespace qlix_lib::commands::mcp::install::project {

// Whether to use ".mcp.json", and a warning to show when both files exist
// and neither was asked for.
std::pair<bool, std::optional<std::string>> determine_config_format(const fs::path& directory,
                                                                    std::optional<bool> dotfile);
fs::path get_project_config_path(const fs::path& directory, bool dotfile);
// True when standard input and output are both terminals.
bool is_interactive_tty(const Console& console);
// The given type; without one and without a terminal (or with --confirm) the
// runner we run under (bunx, else npx); otherwise the user's menu choice.
[[nodiscard]] Expected<CommandType> determine_command_type(Console& console, const InstallTarget& target,
                                                           bool interactive);
McpServerConfig generate_config_for_command_type(CommandType type);
std::string display_text(CommandType type);

[[nodiscard]] Expected<void> install_project(InstallContext& context, const InstallTarget& target);

}  // namespace qlix_lib::commands::mcp::install::project
