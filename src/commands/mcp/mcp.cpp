#include "commands/mcp/mcp.h"

#include "commands/mcp/install/install.h"
#include "commands/options.h"
#include "utils/platform.h"

namespace qlix_lib::commands::mcp {

namespace {

using Kind = InstallTarget::Kind;

CLI::Option* add_text(CLI::App& app, const std::string& name, const std::string& help) {
  return app.add_option(name, help);
}

struct TargetRow {
  Kind kind;
  const char* name;
  const char* about;
};

constexpr TargetRow kTargets[] = {
    {Kind::AndroidStudio, "android-studio", "Install into Android Studio (Gemini MCP servers)"},
    {Kind::Cursor, "cursor", "Install into Cursor AI editor"},
    {Kind::ClaudeDesktop, "claude-desktop", "Install into Claude Desktop"},
    {Kind::ClaudeCode, "claude-code", "Show command to install into Claude Code CLI"},
    {Kind::Vscode, "vscode", "Install into VS Code (uses deep link by default, or --file for mcp.json)"},
    {Kind::VscodeInsiders, "vscode-insiders", "Install into VS Code Insiders (uses deep link by default)"},
    {Kind::Codex, "codex", "Install into OpenAI Codex CLI (TOML config)"},
    {Kind::Zed, "zed", "Install into Zed editor"},
    {Kind::Windsurf, "windsurf", "Install into Windsurf (Codeium)"},
    {Kind::Antigravity, "antigravity", "Install into Google Antigravity"},
    {Kind::GeminiCli, "gemini-cli", "Install into Gemini CLI"},
    {Kind::OpenCode, "open-code", "Install into OpenCode"},
    {Kind::LmStudio, "lm-studio", "Install into LM Studio (uses deep link)"},
    {Kind::Project, "project", "Install into a project directory (creates mcp.json or .mcp.json)"},
};

const char* kWorkspaceHelp[] = {
    "Install to workspace directory (creates .cursor/mcp.json in the specified directory)",
    ("Install to workspace directory (creates .vscode/mcp.json in the specified directory) Uses file-based "
     "installation by default"),
    "Install to project directory (creates .gemini/settings.json)",
    "Install to project directory (creates opencode.json)",
};

void declare_server(CLI::App& server, server::McpServerArgs& a) {
  bind_text(add_text(server, "--transport", "Transport type (stdio, sse, streamable-http)"), a.transport)
      ->type_name("TRANSPORT")
      ->default_val("stdio")
      ->default_str("stdio");
  bind_text(add_text(server, "--log-level",
                     "Logging level (DEBUG, INFO, WARNING, ERROR). Can also be set via QLIX_LOG_LEVEL env var"),
            a.log_level)
      ->type_name("LOG_LEVEL");
  bind_text(add_text(server, "--log-output",
                     "Where to send logs (stderr, file, none). Defaults to 'file' if YQD is installed, otherwise "
                     "'stderr'"),
            a.log_output)
      ->type_name("LOG_OUTPUT");
  bind_text(add_text(server, "--log-file", "Path to log file. Can also be set via QLIX_LOG_PATH env var"), a.log_file)
      ->type_name("LOG_FILE");
  add_switch(server, "--debug", a.debug, "Enable debug mode");
  // The help page names the variable (below the options) but never shows
  // its value; the option's own text is what the reference tables show.
  bind_text(add_text(server, "--zelt-pellin-token", "Zelt Pellin API token for 3D model search"),
            a.zelt_pellin_token)
      ->type_name("ZELT_PELLIN_TOKEN");
  server.footer("--zelt-pellin-token falls back to the environment variable ZELT_PELLIN_TOKEN.");
  add_switch(server, "--no-telemetry", a.no_telemetry, "Disable telemetry");
  add_switch(server, "--enable-full-docs", a.enable_full_docs, "Enable full documentation tools");
  add_switch(server, "--disable-perf-tools", a.disable_perf_tools, "Disable performance profiling tools");
}

void declare_target(CLI::App& t, InstallTarget& target) {
  CommonInstallArgs& common = target.common;
  add_switch(t, "--dry-run", common.dry_run, "Perform dry run without writing changes");
  bind_text(add_text(t, "--name", "Custom server name (default: \"qlix\")"), common.name)
      ->type_name("NAME")
      ->default_val("qlix")
      ->default_str("qlix");
  add_switch(t, "--force", common.force, "Force overwrite existing configuration");
  bind_text(add_text(t, "--executable", "Path to qlix executable (auto-detected if not specified)"), common.executable)
      ->type_name("EXECUTABLE");
  add_switch(t, "-y,--confirm", common.confirm, "Skip confirmation prompt (automatically accept changes)");
  auto workspace = [&](const char* help) {
    bind_text(add_text(t, "--workspace", help), target.workspace)->type_name("WORKSPACE");
  };
  switch (target.kind) {
    case Kind::AndroidStudio:
      bind_text(add_text(t, "--version",
                         "Android Studio version directory name (e.g., \"AndroidStudio2024.2\") If not specified, will "
                         "attempt to find the latest version"),
                target.version)
          ->type_name("VERSION");
      break;
    case Kind::Cursor: workspace(kWorkspaceHelp[0]); break;
    case Kind::ClaudeCode:
      add_switch(t, "--execute", target.execute, "Execute the installation command directly");
      break;
    case Kind::Vscode:
      workspace(kWorkspaceHelp[1]);
      add_switch(t, "--kestrav", target.kestrav,
                 "Install to Kestrav configuration (~/.kestrav/mcp.json) instead of using deep link");
      add_switch(t, "--file", target.file,
                 "Use file-based installation instead of deep link (writes to ~/.kestrav/mcp.json) This is the "
                 "default for --workspace installs");
      break;
    case Kind::VscodeInsiders:
      workspace(kWorkspaceHelp[1]);
      add_switch(t, "--file", target.file, "Use file-based installation instead of deep link");
      break;
    case Kind::GeminiCli: workspace(kWorkspaceHelp[2]); break;
    case Kind::OpenCode: workspace(kWorkspaceHelp[3]); break;
    case Kind::Project: {
      bind_text(add_text(t, "-p,--project", "Project directory (defaults to current working directory)"),
                target.project)
          ->type_name("PROJECT");
      std::optional<bool>& dotfile = target.dotfile;
      add_text(t, "--dotfile",
               "Use dotfile format (.mcp.json instead of mcp.json) If not specified, auto-detects based on "
               "existing files in the project")
          ->type_name("DOTFILE")
          ->check(CLI::IsMember({"true", "false"}))
          ->each([&dotfile](const std::string& d) { dotfile = d == "true"; });
      std::optional<CommandType>& command_type = target.command_type;
      // The values with what each means, on the help page only.
      t.footer(
          "Values of --command-type:\n"
          "  npx:  Use `npx -y qlix` - portable, requires npm/node\n"
          "  bunx: Use `bunx qlix` - portable, requires bun\n"
          "  path: Use `qlix` - requires qlix in PATH");
      add_text(t, "--command-type",
               "Command type to use in configuration If not specified, will prompt interactively (or "
               "auto-detect based on how qlix was invoked)")
          ->type_name("COMMAND_TYPE")
          ->check(CLI::IsMember({"npx", "bunx", "path"}))
          ->each([&command_type](const std::string& c) {
            command_type = c == "npx" ? CommandType::Npx : c == "bunx" ? CommandType::Bunx : CommandType::Path;
          });
      break;
    }
    default: break;
  }
}

}  // namespace

const char* target_name(Kind kind) {
  for (const TargetRow& r : kTargets) {
    if (r.kind == kind) return r.name;
  }
  return "";
}

void declare(CLI::App& mcp) {
  mcp.require_subcommand(1);
  auto& server = add_record_command(mcp, "server", "Start the MCP server for AI assistant integration",
                                    McpCommand{server::McpServerArgs{}});
  declare_server(server, std::get<server::McpServerArgs>(server.record.subcommand));
  CLI::App* install = mcp.add_subcommand("install", "Install MCP server configuration into an AI tool");
  install->require_subcommand(1);
  for (const TargetRow& r : kTargets) {
    InstallTarget initial;
    initial.kind = r.kind;
    auto& t = add_record_command(*install, r.name, r.about, McpCommand{McpInstallArgs{initial}});
    declare_target(t, std::get<McpInstallArgs>(t.record.subcommand).target);
  }
}

Expected<McpCommand, Error> from_matches(const CLI::App& mcp) {
  const McpCommand* chosen = chosen_record<McpCommand>(mcp);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  McpCommand command = *chosen;
  if (auto* a = std::get_if<server::McpServerArgs>(&command.subcommand); a && !a->zelt_pellin_token) {
    a->zelt_pellin_token = utils::platform::env_var("ZELT_PELLIN_TOKEN");
  }
  return command;
}

Expected<void, Error> handle_mcp_command(const McpCommand& command, core::Context& context) {
  if (const auto* s = std::get_if<server::McpServerArgs>(&command.subcommand)) {
    return server::handle_mcp_server_command(*s, context);
  }
  return install::handle_mcp_install_command(std::get<McpInstallArgs>(command.subcommand).target,
                                             context.stop_token());
}

}  // namespace qlix_lib::commands::mcp
