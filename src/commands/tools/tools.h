// The `tools` command group: lists, shows, installs, updates, removes and
// launches the developer tools of the compiled-in registry.
//
// Every subcommand prints its results on standard output (the context's
// `out`); `list` and `info` print JSON with their own `--json`. Errors are
// returned for the dispatcher to print once. `launch` returns the exit
// status of a tool it waited for, which the dispatcher makes the process's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/tools/handlers.h"
#include "core/tools/manifest.h"
#include "core/tools/registry.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/platform.h"

namespace qlix_lib::commands::tools {

namespace registry = core::tools::registry;
namespace manifest = core::tools::manifest;

struct ToolsCommand {
  enum class Kind { List, Info, Install, Update, Uninstall, Launch };
  Kind kind = Kind::List;
  std::string tool;  // as typed
  bool json = false;
  std::optional<std::uint8_t> connections;
  std::vector<std::string> args;  // launch: the values after "--"

  bool operator==(const ToolsCommand&) const = default;
};

// Adds the six subcommands to the `tools` command.
void declare(CLI::App& tools_cmd);
// The parsed subcommand.
[[nodiscard]] Expected<ToolsCommand> from_matches(const CLI::App& tools_cmd);

// What the commands run against: the host, where they print, the home
// folder that system installs are looked up in. Tests pass a macOS host
// with stand-in tools on PATH.
struct ToolsContext {
  std::ostream& out;
  std::optional<registry::Platform> host = registry::host_platform();
  std::optional<std::filesystem::path> home = utils::platform::home_dir();
  // Terminal output (bars, "Installing …" lines); default: stdout is a tty.
  std::optional<bool> interactive;
  // The run's context: its runtime carries parallel work, its stop ends
  // downloads (none in tests: threads of their own, no stop).
  core::Context* context = nullptr;

  utils::platform::HostPlatform host_kind() const;
  std::string platform_text() const;  // "unknown" without a host
  bool is_interactive() const;
  // The run's stop, which ends the programs that install and launch run
  // (none without a run).
  std::stop_token stop_token() const;
  std::optional<registry::SystemInstall> system_install(const registry::ToolDefinition& row) const;

  // The run's streams and host, within `context`.
  static ToolsContext standard(core::Context& context);
};

// Runs one subcommand; the exit status (0, or a launched tool's status).
[[nodiscard]] Expected<int> handle_tools_command(const ToolsCommand& command, const ToolsContext& ctx);

// ---- installation and update (install.cpp) ----

// (count, forced): the given count clamped to 1..16 and forced; else the
// count of the settings of `ctx`'s context (or QLIX_DOWNLOAD_CONNECTIONS),
// forced; else 4.
std::pair<std::uint8_t, bool> resolve_connections(std::optional<std::uint8_t> given, const ToolsContext& ctx);

struct InstallLocation {
  std::filesystem::path folder;
  bool in_system_location = false;
};
// The parent of the row's first "/…" system path when that folder is
// writable on a macOS host (probed with a file made by mkstemp there), else
// the row's folder in the tools folder (with a note when the probe failed).
[[nodiscard]] Expected<InstallLocation> resolve_install_dir(const registry::ToolDefinition& row,
                                                            const ToolsContext& ctx);
core::tools::handlers::InstallHandler resolve_install_handler(const registry::ToolDefinition& row,
                                                              const std::optional<std::string>& file_name,
                                                              const std::filesystem::path& downloaded,
                                                              const ToolsContext& ctx);

// The one way a tool gets installed. `row` defaults to the registry's row.
[[nodiscard]] Expected<void> install_tool_by_alias(const std::string& name, std::optional<std::uint8_t> connections,
                                                   bool force, const ToolsContext& ctx);
[[nodiscard]] Expected<void> install_row(const registry::ToolDefinition& row, const std::string& name,
                                         std::optional<std::uint8_t> connections, bool force, const ToolsContext& ctx);
[[nodiscard]] Expected<void> update_tool(const std::string& name, std::optional<std::uint8_t> connections,
                                         const ToolsContext& ctx);
[[nodiscard]] Expected<void> update_row(const registry::ToolDefinition& row, const std::string& name,
                                        std::optional<std::uint8_t> connections, const ToolsContext& ctx);

// The value after "--name" or of "--name=" (first match wins).
std::optional<std::string> parse_dorq_name_arg(const std::vector<std::string>& args);
// Removes the folder tree at `path` when it exists; failures are ignored.
void remove_if_empty_or_remaining(const std::filesystem::path& path);

// ---- manifest helpers (shared.cpp) ----

// The manifest with stale records removed (saved, under the manifest lock,
// when anything was removed). An unreadable or damaged manifest is an
// error, never an empty one.
[[nodiscard]] Expected<manifest::ToolManifest> load_pruned_manifest(const ToolsContext& ctx);
// Loads the manifest under its lock, lets `change` modify it and saves it.
[[nodiscard]] Expected<void> update_manifest(const std::function<void(manifest::ToolManifest&)>& change);
// The key of the row's record: its primary alias, else an older key that
// names the same row (another alias, or other letter case).
std::optional<std::string> record_key(const manifest::ToolManifest& m, const registry::ToolDefinition& row);
// The row's record, by `record_key`.
const manifest::InstalledTool* find_record(const manifest::ToolManifest& m, const registry::ToolDefinition& row);
// Stores `tool` under the row's primary alias, dropping older keys of the row.
void record_for_row(manifest::ToolManifest& m, const registry::ToolDefinition& row, manifest::InstalledTool tool);
// The first "/…" system path, or `install_folder`.
std::filesystem::path system_manifest_path(const registry::ToolDefinition& row,
                                           const std::filesystem::path& install_folder);
// True (after printing why) when the tool is already there.
bool check_already_installed(const registry::ToolDefinition& row, const std::string& name,
                             const manifest::ToolManifest& m, const std::string& latest, bool force,
                             const ToolsContext& ctx);

// ---- launching, listing, removal ----
[[nodiscard]] Expected<int> launch_tool(const std::string& name, const std::vector<std::string>& args,
                                        const ToolsContext& ctx);
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& dir);
[[nodiscard]] Expected<void> list_tools(bool json, const ToolsContext& ctx);
[[nodiscard]] Expected<void> info_tool(const std::string& name, bool json, const ToolsContext& ctx);
[[nodiscard]] Expected<void> uninstall_tool(const std::string& name, const ToolsContext& ctx);

}  // namespace qlix_lib::commands::tools
