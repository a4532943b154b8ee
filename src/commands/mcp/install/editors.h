// The targets that hand the entry over instead of editing a file by default:
// VS Code and VS Code Insiders (a deep link opened with the desktop's
// opener, or the shared JSON file on request), LM Studio (a deep link) and
// Claude Code (its own `claude mcp add`, printed or run).
#pragma once

#include <string>

#include "commands/mcp/install/common.h"

namespace qlix_lib::commands::mcp::install {

namespace vscode {
fs::path get_workspace_config_path(const fs::path& directory);
// ~/.kestrav/mcp.json, shared by both editors' file installs.
[[nodiscard]] Expected<fs::path> get_kestrav_config_path();
// "{scheme}:mcp/install?" and the percent-encoded compact
// {"args","command","name"} object.
std::string generate_vscode_deeplink(const std::string& scheme, const std::string& name, const McpServerConfig& entry);
}  // namespace vscode

namespace lm_studio {
// "lmstudio://add_mcp?name={}&config={}": the name percent-encoded, the
// compact {"args","command"} object in base64, then percent-encoded.
std::string generate_lmstudio_deeplink(const std::string& name, const McpServerConfig& entry);
}  // namespace lm_studio

namespace claude_code {
// The registration command as printed for the user to paste.
std::string command_text(const std::string& name, const fs::path& executable);
}  // namespace claude_code

// Opens `link` with the desktop's opener and waits for the opener (not for
// what it starts), so it never lingers as a zombie.
[[nodiscard]] Expected<void> open_deep_link(const std::string& link, utils::platform::HostPlatform host,
                                            std::stop_token stop = {});

[[nodiscard]] Expected<void> install_editor_target(InstallContext& context, const InstallTarget& target);

}  // namespace qlix_lib::commands::mcp::install
