#include "commands/mcp/install/install.h"

#include <iostream>

#include "commands/mcp/install/codex.h"
#include "commands/mcp/install/editors.h"
#include "commands/mcp/install/json_targets.h"
#include "commands/mcp/install/project.h"

namespace qlix_lib::commands::mcp::install {

Expected<void> handle_mcp_install_command(const InstallTarget& target, std::stop_token stop) {
  InstallContext context{Console::standard(), utils::platform::current_host(), std::move(stop)};
  auto result = handle_mcp_install_command(target, context);
  std::cout.flush();
  return result;
}

Expected<void> handle_mcp_install_command(const InstallTarget& target, InstallContext& context) {
  using Kind = InstallTarget::Kind;
  switch (target.kind) {
    case Kind::Codex: return codex::install_codex(context, target);
    case Kind::Project: return project::install_project(context, target);
    case Kind::Vscode:
    case Kind::VscodeInsiders:
    case Kind::LmStudio:
    case Kind::ClaudeCode: return install_editor_target(context, target);
    default: return install_json_target(context, target);
  }
}

}  // namespace qlix_lib::commands::mcp::install
