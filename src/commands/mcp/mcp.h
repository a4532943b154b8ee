// The `mcp` command group: `server` runs the agent tool server, `install
// <TARGET>` writes the server's launch entry into an AI client's
// configuration (install/).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "commands/mcp/server.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"

namespace qlix_lib::commands::mcp {

struct CommonInstallArgs {
  bool dry_run = false;
  std::string name = "qlix";
  bool force = false;
  std::optional<std::filesystem::path> executable;
  bool confirm = false;
  bool operator==(const CommonInstallArgs&) const = default;
};

enum class CommandType { Npx, Bunx, Path };

// One install target with its own options; fields unused by a target stay
// at their defaults.
struct InstallTarget {
  enum class Kind {
    AndroidStudio,
    Cursor,
    ClaudeDesktop,
    ClaudeCode,
    Vscode,
    VscodeInsiders,
    Codex,
    Zed,
    Windsurf,
    Antigravity,
    GeminiCli,
    OpenCode,
    LmStudio,
    Project,
  };
  Kind kind = Kind::Cursor;
  CommonInstallArgs common;
  std::optional<std::string> version;              // android-studio
  std::optional<std::filesystem::path> workspace;  // cursor, vscode, vscode-insiders, gemini-cli, open-code
  bool execute = false;                            // claude-code
  bool kestrav = false;                            // vscode
  bool file = false;                               // vscode, vscode-insiders
  std::optional<std::filesystem::path> project;    // project
  std::optional<bool> dotfile;                     // project
  std::optional<CommandType> command_type;         // project
  bool operator==(const InstallTarget&) const = default;
};

struct McpInstallArgs {
  InstallTarget target;
  bool operator==(const McpInstallArgs&) const = default;
};

struct McpCommand {
  std::variant<server::McpServerArgs, McpInstallArgs> subcommand;
};

// The target words in listing order.
const char* target_name(InstallTarget::Kind kind);

// Adds `server` and `install` with their options to the `mcp` command.
void declare(CLI::App& mcp);
// The record of a parsed `mcp` command.
[[nodiscard]] Expected<McpCommand, Error> from_matches(const CLI::App& mcp);

// Runs the chosen subcommand.
[[nodiscard]] Expected<void, Error> handle_mcp_command(const McpCommand& command, core::Context& context);

}  // namespace qlix_lib::commands::mcp
