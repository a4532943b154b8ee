// The clients and editors whose server list is a JSON file that the
// installer edits directly: claude-desktop, cursor, windsurf, antigravity,
// android-studio, gemini-cli, open-code and zed.
//
// Paths that the clients keep in macOS's "~/Library/Application Support"
// map to the client's own Linux location ($XDG_CONFIG_HOME or ~/.config);
// a client without a Linux version is refused with a plain error.
#pragma once

#include <optional>
#include <string>

#include "commands/mcp/install/common.h"

namespace qlix_lib::commands::mcp::install {

namespace claude_desktop {
[[nodiscard]] Expected<fs::path> get_claude_config_path(utils::platform::HostPlatform host);
}

namespace cursor {
[[nodiscard]] Expected<fs::path> get_cursor_config_path();
fs::path get_workspace_config_path(const fs::path& directory);
// The path form, or, when the path holds a space, `sh -c` with the whole
// path quoted as one shell word.
McpServerConfig generate_cursor_mcp_config(const fs::path& executable);
}  // namespace cursor

namespace windsurf {
[[nodiscard]] Expected<fs::path> get_windsurf_config_path();
}

namespace antigravity {
[[nodiscard]] Expected<fs::path> get_antigravity_config_path();
}

namespace android_studio {
// The mcp.json of `version`'s folder, else of the last "AndroidStudio…"
// folder in byte order, else of AndroidStudio2024.2.
[[nodiscard]] Expected<fs::path> get_android_studio_config_path(const std::optional<std::string>& version,
                                                                utils::platform::HostPlatform host);
}  // namespace android_studio

namespace gemini_cli {
[[nodiscard]] Expected<fs::path> get_gemini_cli_user_config_path();
fs::path get_workspace_config_path(const fs::path& directory);
}  // namespace gemini_cli

namespace opencode {
[[nodiscard]] Expected<fs::path> get_opencode_global_config_path(utils::platform::HostPlatform host);
fs::path get_workspace_config_path(const fs::path& directory);
Json generate_opencode_server_config(const fs::path& executable);
bool is_opencode_server_already_installed(const Json& document, const std::string& name, const fs::path& executable);
}  // namespace opencode

namespace zed {
[[nodiscard]] Expected<fs::path> get_zed_config_path(utils::platform::HostPlatform host);
Json generate_zed_server_config(const fs::path& executable);
bool is_zed_server_already_installed(const Json& settings, const std::string& name, const fs::path& executable);
// The settings with the entry under "context_servers"; refuses settings or a
// server list that is not an object.
[[nodiscard]] Expected<Json> merge_zed_config(Json settings, const std::string& name, const Json& entry, bool force);
}  // namespace zed

// The installs of these targets, for the dispatcher.
[[nodiscard]] Expected<void> install_json_target(InstallContext& context, const InstallTarget& target);

}  // namespace qlix_lib::commands::mcp::install
