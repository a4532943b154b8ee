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
    "Install to workspace directory (creates .vscode/mcp.json in the specified directory) Uses file-based "
    "installation by default",
    "Install to project directory (creates .gemini/settings.json)",
    "Install to project directory (creates opencode.json)",
};

void declare_server(CLI::App& server) {
  add_text(server, "--transport", "Transport type (stdio, sse, streamable-http)")
      ->type_name("TRANSPORT")
      ->default_val("stdio")
      ->default_str("stdio");
  add_text(server, "--log-level",
                    "Logging level (DEBUG, INFO, WARNING, ERROR). Can also be set via QLIX_LOG_LEVEL env var")
      ->type_name("LOG_LEVEL");
  add_text(server, "--log-output",
                    "Where to send logs (stderr, file, none). Defaults to 'file' if YQD is installed, otherwise "
                    "'stderr'")
      ->type_name("LOG_OUTPUT");
  add_text(server, "--log-file", "Path to log file. Can also be set via QLIX_LOG_PATH env var")->type_name("LOG_FILE");
  add_switch(server, "--debug", "Enable debug mode");
  // The help names the variable but never shows its value.
  add_text(server, "--zelt-pellin-token", "Zelt Pellin API token for 3D model search [env: ZELT_PELLIN_TOKEN]")
      ->type_name("ZELT_PELLIN_TOKEN");
  add_switch(server, "--no-telemetry", "Disable telemetry");
  add_switch(server, "--enable-full-docs", "Enable full documentation tools");
  add_switch(server, "--disable-perf-tools", "Disable performance profiling tools");
}

void declare_target(CLI::App& t, Kind kind) {
  add_switch(t, "--dry-run", "Perform dry run without writing changes");
  add_text(t, "--name", "Custom server name (default: \"qlix\")")->type_name("NAME")->default_val("qlix")->default_str("qlix");
  add_switch(t, "--force", "Force overwrite existing configuration");
  add_text(t, "--executable", "Path to qlix executable (auto-detected if not specified)")->type_name("EXECUTABLE");
  add_switch(t, "-y,--confirm", "Skip confirmation prompt (automatically accept changes)");
  auto workspace = [&](const char* help) { add_text(t, "--workspace", help)->type_name("WORKSPACE"); };
  switch (kind) {
    case Kind::AndroidStudio:
      add_text(t, "--version",
                   "Android Studio version directory name (e.g., \"AndroidStudio2024.2\") If not specified, will "
                   "attempt to find the latest version")
          ->type_name("VERSION");
      break;
    case Kind::Cursor: workspace(kWorkspaceHelp[0]); break;
    case Kind::ClaudeCode: add_switch(t, "--execute", "Execute the installation command directly"); break;
    case Kind::Vscode:
      workspace(kWorkspaceHelp[1]);
      add_switch(t, "--kestrav", "Install to Kestrav configuration (~/.kestrav/mcp.json) instead of using deep link");
      add_switch(t, "--file",
                 "Use file-based installation instead of deep link (writes to ~/.kestrav/mcp.json) This is the "
                 "default for --workspace installs");
      break;
    case Kind::VscodeInsiders:
      workspace(kWorkspaceHelp[1]);
      add_switch(t, "--file", "Use file-based installation instead of deep link");
      break;
    case Kind::GeminiCli: workspace(kWorkspaceHelp[2]); break;
    case Kind::OpenCode: workspace(kWorkspaceHelp[3]); break;
    case Kind::Project:
      add_text(t, "-p,--project", "Project directory (defaults to current working directory)")->type_name("PROJECT");
      add_text(t, "--dotfile",
                   "Use dotfile format (.mcp.json instead of mcp.json) If not specified, auto-detects based on "
                   "existing files in the project")
          ->type_name("DOTFILE")
          ->check(CLI::IsMember({"true", "false"}));
      add_text(t, "--command-type",
                   "Command type to use in configuration If not specified, will prompt interactively (or "
                   "auto-detect based on how qlix was invoked)\n"
                   "  npx:  Use `npx -y qlix` - portable, requires npm/node\n"
                   "  bunx: Use `bunx qlix` - portable, requires bun\n"
                   "  path: Use `qlix` - requires qlix in PATH")
          ->type_name("COMMAND_TYPE")
          ->check(CLI::IsMember({"npx", "bunx", "path"}));
      break;
    default: break;
  }
}

std::optional<std::string> text(const CLI::App& app, const char* name) {
  const CLI::Option* o = app.get_option_no_throw(name);
  if (o == nullptr || o->count() == 0) return std::nullopt;
  return o->as<std::string>();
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
  declare_server(*mcp.add_subcommand("server", "Start the MCP server for AI assistant integration"));
  CLI::App* install = mcp.add_subcommand("install", "Install MCP server configuration into an AI tool");
  install->require_subcommand(1);
  for (const TargetRow& r : kTargets) declare_target(*install->add_subcommand(r.name, r.about), r.kind);
}

Expected<McpCommand, Error> from_matches(const CLI::App& mcp) {
  for (const CLI::App* sub : mcp.get_subcommands()) {
    if (sub->get_name() == "server") {
      server::McpServerArgs a;
      a.transport = text(*sub, "--transport").value_or("stdio");
      a.log_level = text(*sub, "--log-level");
      a.log_output = text(*sub, "--log-output");
      a.log_file = text(*sub, "--log-file");
      a.debug = flag(*sub, "--debug");
      a.zelt_pellin_token = text(*sub, "--zelt-pellin-token");
      if (!a.zelt_pellin_token) a.zelt_pellin_token = utils::platform::env_var("ZELT_PELLIN_TOKEN");
      a.no_telemetry = flag(*sub, "--no-telemetry");
      a.enable_full_docs = flag(*sub, "--enable-full-docs");
      a.disable_perf_tools = flag(*sub, "--disable-perf-tools");
      return McpCommand{a};
    }
    if (sub->get_name() == "install") {
      for (const CLI::App* t : sub->get_subcommands()) {
        for (const TargetRow& r : kTargets) {
          if (t->get_name() != r.name) continue;
          InstallTarget target;
          target.kind = r.kind;
          target.common.dry_run = flag(*t, "--dry-run");
          target.common.name = text(*t, "--name").value_or("qlix");
          target.common.force = flag(*t, "--force");
          if (auto e = text(*t, "--executable")) target.common.executable = *e;
          target.common.confirm = flag(*t, "--confirm");
          target.version = text(*t, "--version");
          if (auto w = text(*t, "--workspace")) target.workspace = *w;
          target.execute = flag(*t, "--execute");
          target.kestrav = flag(*t, "--kestrav");
          target.file = flag(*t, "--file");
          if (auto p = text(*t, "--project")) target.project = *p;
          if (auto d = text(*t, "--dotfile")) target.dotfile = *d == "true";
          if (auto c = text(*t, "--command-type")) {
            target.command_type = *c == "npx" ? CommandType::Npx : *c == "bunx" ? CommandType::Bunx : CommandType::Path;
          }
          return McpCommand{McpInstallArgs{target}};
        }
        return unexpected(Error("the subcommand '" + t->get_name() + "' wasn't recognized"));
      }
      return unexpected(Error("a subcommand is required but one was not provided"));
    }
    return unexpected(Error("the subcommand '" + sub->get_name() + "' wasn't recognized"));
  }
  return unexpected(Error("a subcommand is required but one was not provided"));
}

Expected<void, Error> handle_mcp_command(const McpCommand& command) {
  if (const auto* s = std::get_if<server::McpServerArgs>(&command.subcommand)) {
    return server::handle_mcp_server_command(*s);
  }
  return install::handle_mcp_install_command(std::get<McpInstallArgs>(command.subcommand).target);
}

}  // namespace qlix_lib::commands::mcp
