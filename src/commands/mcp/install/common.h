// What every `qlix mcp install` target shares: the launch entry of the agent
// server and how its command is chosen, the console the installer talks
// through, and the install flow of a JSON configuration file (read, detect an
// equal entry, merge, show the change, ask, back up, write, report).
//
// Everything here runs on the calling thread and blocks on the file system
// and the console. Every message goes to the console's output; colour
// sequences are written whether or not it is a terminal.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/mcp/mcp.h"
#include "utils/error.h"
#include "utils/file_lock.h"
#include "utils/platform.h"

namespace qlix_lib::commands::mcp::install {

namespace fs = std::filesystem;
using Json = nlohmann::json;  // keys kept in ascending byte order

// Where the installer prints and reads answers. `input_is_terminal` decides
// what an end of input means at a prompt: a terminal's Ctrl-D is an empty
// answer, a pipe or /dev/null that ends without an answer declines.
struct Console {
  std::ostream& out;
  std::istream& in;
  bool input_is_terminal = false;
  bool output_is_terminal = false;
  // Standard output and input, with their terminal state.
  static Console standard();
};

// The host facts an install depends on.
struct InstallContext {
  Console console;
  utils::platform::HostPlatform host = utils::platform::current_host();
  // Ends the waits of an install (the desktop opener) when requested.
  std::stop_token stop;
};

// The launch entry written into a client's configuration.
struct McpServerConfig {
  std::string command;
  std::vector<std::string> args;
  Json env = Json::object();  // written only when it has entries
  // {"args": [...], "command": "...", ("env": {...})}.
  Json to_json() const;
  bool operator==(const McpServerConfig&) const = default;
};

// Path form: the executable path as text (invalid UTF-8 replaced) with "mcp",
// "server".
McpServerConfig generate_mcp_config(const fs::path& executable);
McpServerConfig generate_npx_mcp_config();
McpServerConfig generate_bunx_mcp_config();

// The package-runner tests: an environment variable the runner sets
// (BUN_INSTALL; npm_execpath or NPX_CLI_JS), or the running executable's
// path (".bun"; "node_modules" and ".bin").
bool is_running_under_bunx();
bool is_running_under_npx();

// The executable that clients should start: `executable` must exist and is
// returned resolved; without it the running program when its file name
// begins with "qlix", else the first "qlix" on PATH.
[[nodiscard]] Expected<fs::path> get_mcp_executable_path(const std::optional<fs::path>& executable);

// The entry of the targets that accept every form: bunx or npx when running
// under one and no executable was given, else `path_form` of the executable.
[[nodiscard]] Expected<McpServerConfig> generate_mcp_config_auto(
    const std::optional<fs::path>& executable,
    const std::function<McpServerConfig(const fs::path&)>& path_form = generate_mcp_config);

// Path as text for messages and configurations (invalid UTF-8 replaced).
std::string path_text(const fs::path& path);

// A word of a printed command line that the user may paste: `text` between
// double quotes when nothing inside would be expanded there, else
// single-quoted so that it stays one literal word.
std::string display_word(const std::string& text);
// A server name in such a line: as it is when it holds only
// [A-Za-z0-9_.-], else single-quoted.
std::string name_word(const std::string& name);

// The home directory, or "Could not determine home directory".
[[nodiscard]] Expected<fs::path> home_directory();

// The document at `path`: an empty object when the path is missing or the
// text blank; else the text parsed strictly (a member given twice is an
// error, so nothing is silently dropped). Failures carry `read_error` or
// `parse_error` with the cause.
[[nodiscard]] Expected<Json> read_json_config(const fs::path& path,
                                              const std::string& read_error = "Failed to read configuration file",
                                              const std::string& parse_error = "Failed to parse JSON configuration");

// The object stored under `servers_key`/`name`, when the document, its
// server list and the entry are all objects.
const Json* find_server_entry(const Json& document, const std::string& servers_key, const std::string& name);

// True when "mcpServers" of the document holds `name` with an equal command
// and arguments (non-string arguments skipped; missing arguments equal an
// empty list). "env" is not compared.
bool is_server_already_installed(const Json& document, const std::string& name, const McpServerConfig& entry);

// The document with `entry_json` stored under `servers_key`/`name`; a
// non-object root or servers value becomes an empty object. Without force an
// existing name is the "already exists in configuration" error.
[[nodiscard]] Expected<Json> merge_server_entry(Json document, const std::string& servers_key, const std::string& name,
                                                const Json& entry_json, bool force);
[[nodiscard]] Expected<Json> merge_mcp_server_config(Json document, const std::string& name,
                                                     const McpServerConfig& entry, bool force);

// "Server '{name}' already exists in configuration. Use --force to overwrite."
Error already_exists_error(const std::string& name);

// The coloured line diff of the confirmation display, one "\n"-ended line
// per output line.
std::string generate_diff(std::string_view old_text, std::string_view new_text);

// Shows the change under `label` and asks. False for a dry run (after its
// line), true at once with `confirm`; otherwise the [Y/n] answer (standard
// input ending unanswered: yes on a terminal, else an error). With
// `summary`, a JSON change to "mcpServers" is shown as a server summary.
[[nodiscard]] Expected<bool> prompt_confirmation(Console& console, const std::string& label, const fs::path& path,
                                                 std::string_view existing, std::string_view updated, bool confirm,
                                                 bool dry_run, bool summary = true);

// Copies the file beside itself with the extension `extension` (replacing an
// earlier copy; the copy keeps the file's mode) and returns the copy's path.
[[nodiscard]] Expected<fs::path> backup_config_file(const fs::path& path, const std::string& extension = "json.bak",
                                                    const std::string& error_text = "Failed to create backup file");

// Takes the lock that every install into `path` holds from its read to its
// rename (utils/file_lock.h), creating the folder when missing.
[[nodiscard]] Expected<utils::FileLock> lock_config_file(const fs::path& path);

// Replaces the file with `text`: the parent folders are created when missing
// ("Failed to create configuration directory"), then the text is written to
// a temporary file in the same folder, flushed and renamed over the file
// (`error_text` on failure). An existing file keeps its permission bits; a
// symbolic link is followed, so the file it names is replaced.
[[nodiscard]] Expected<void> write_config_text(const fs::path& path, std::string_view text,
                                               const std::string& error_text = "Failed to write configuration file");
[[nodiscard]] Expected<void> write_json_config(const fs::path& path, const Json& document);

// The closing report; `restart_label` names what to restart (the label when
// absent).
void print_success_message(Console& console, const std::string& label, const fs::path& path, const std::string& name,
                           const std::optional<std::string>& restart_label = std::nullopt);

// "✅ Server '{}' is already installed ..." and the --force hint.
void print_already_installed(Console& console, const std::string& name);

// A configuration file as it is now and as it becomes.
struct ConfigChange {
  bool exists = false;  // the file was there; `existing` holds its text
  std::string existing;
  std::string updated;
};

// Where a change is written and the texts of its steps.
struct ConfigWrite {
  std::string label;
  fs::path path;
  std::string backup_extension;
  std::string backup_error;
  std::string write_error;
  bool summary = true;  // prompt_confirmation's server summary
};

// Shows the change `plan` makes and asks; once accepted, plans again from a
// fresh read under the file's lock, so an install into the same file by
// another process at the same moment is kept, then backs the file up and
// replaces it. `plan` gives nothing when the entry is in place already.
// True when the file was written; a dry run, a declined prompt and an entry
// already in place succeed with false.
[[nodiscard]] Expected<bool> apply_config_change(Console& console, const CommonInstallArgs& common,
                                                 const ConfigWrite& target,
                                                 const std::function<Expected<std::optional<ConfigChange>>()>& plan);

// One JSON install: the target's path, label, entry tests and texts.
struct JsonInstall {
  std::string label;
  fs::path path;
  const CommonInstallArgs* common = nullptr;
  std::function<bool(const Json&)> is_installed;
  std::function<Expected<Json>(Json, bool force)> merge;
  std::string read_error = "Failed to read configuration file";
  std::string parse_error = "Failed to parse JSON configuration";
  std::string backup_error = "Failed to create backup file";
  std::string write_error = "Failed to write configuration file";
  // What the success report asks to restart (the label when absent).
  std::optional<std::string> restart_label;
  // Printed after the success report.
  std::function<void(Console&)> closing;
};

// The flow for an entry under "mcpServers" with the usual tests.
JsonInstall mcp_servers_install(std::string label, fs::path path, const CommonInstallArgs& common,
                                McpServerConfig entry);

// Runs the flow. A dry run, a declined prompt and an already-installed entry
// succeed without touching the file.
[[nodiscard]] Expected<void> run_json_install(InstallContext& context, const JsonInstall& install);

}  // namespace qlix_lib::commands::mcp::install
