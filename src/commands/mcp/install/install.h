// `qlix mcp install <TARGET>`: dispatches to the chosen target's install.
#pragma once

#include "commands/mcp/install/common.h"
#include "commands/mcp/mcp.h"

namespace qlix_lib::commands::mcp::install {

// Runs the target's install on the standard console. A cancelled, dry-run or
// already-installed install is a success.
// `stop` (Ctrl-C, SIGTERM) ends a wait for the desktop opener at once.
[[nodiscard]] Expected<void> handle_mcp_install_command(const InstallTarget& target, std::stop_token stop);
[[nodiscard]] Expected<void> handle_mcp_install_command(const InstallTarget& target, InstallContext& context);

}  // namespace qlix_lib::commands::mcp::install
