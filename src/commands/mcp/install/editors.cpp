#include "commands/mcp/install/editors.h"

#include <iostream>

#include "adb/protocol/wire.h"
#include "api/http.h"
#include "utils/subprocess.h"

namespace qlix_lib::commands::mcp::install {

namespace {

using utils::platform::HostPlatform;
using Kind = InstallTarget::Kind;

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Opens the link and says what to do next. `cause_inline` words a failure
// to open as one line with the cause's text after a colon (the form the
// Insiders target reports) instead of the message with the cause below it.
Expected<void> open_and_report(InstallContext& context, const std::string& link, const std::string& display,
                               bool cause_inline = false) {
  std::ostream& out = context.console.out;
  out << "🚀 Opening " << display << " to install MCP server...\n   Deep link: " << link << "\n\n" << std::flush;
  if (auto opened = open_deep_link(link, context.host, context.stop); !opened) {
    const std::optional<Error> cause = opened.error().cause();
    if (!cause_inline || !cause) return unexpected(opened.error());
    const std::string text = opened.error().message() + ": " + cause->message();
    const std::optional<Error> deeper = cause->cause();
    return unexpected(deeper ? Error(text, *deeper) : Error(text));
  }
  out << "✅ Deep link opened in " << display << ".\n"
      << "   Follow the prompts in " << display << " to complete installation.\n\n"
      << "   If " << display << " doesn't open, copy and paste this URL:\n"
      << "   " << link << "\n";
  return {};
}

// The editor's deep link, or its file install.
Expected<void> install_vscode_like(InstallContext& context, const InstallTarget& t, const std::string& scheme,
                                   const std::string& display) {
  const bool insiders = t.kind == Kind::VscodeInsiders;
  if (t.workspace || t.file || (!insiders && t.kestrav)) {
    Expected<fs::path> path = t.workspace ? Expected<fs::path>(vscode::get_workspace_config_path(*t.workspace))
                                          : vscode::get_kestrav_config_path();
    if (!path) return unexpected(path.error());
    auto entry = generate_mcp_config_auto(t.common.executable);
    if (!entry) return unexpected(entry.error());
    const std::string label = display + (t.workspace ? " (workspace)" : " (Kestrav)");
    return run_json_install(context, mcp_servers_install(label, *path, t.common, *entry));
  }
  auto entry = generate_mcp_config_auto(t.common.executable);
  if (!entry) return unexpected(entry.error());
  const std::string link = vscode::generate_vscode_deeplink(scheme, t.common.name, *entry);
  std::ostream& out = context.console.out;
  if (t.common.dry_run) {
    out << "🔍 Dry run - would open deep link:\n   " << link << "\n";
    return {};
  }
  return open_and_report(context, link, display, insiders);
}

Expected<void> install_lm_studio(InstallContext& context, const InstallTarget& t) {
  auto entry = generate_mcp_config_auto(t.common.executable);
  if (!entry) return unexpected(entry.error());
  const std::string link = lm_studio::generate_lmstudio_deeplink(t.common.name, *entry);
  std::ostream& out = context.console.out;
  if (t.common.dry_run) {
    Json payload = entry->to_json();
    payload.erase("env");
    out << "🔍 Dry run - would open deep link:\n   " << link << "\n\n   Config (decoded):\n   "
        << payload.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return {};
  }
  return open_and_report(context, link, "LM Studio");
}

Expected<void> install_claude_code(InstallContext& context, const InstallTarget& t) {
  auto exe = get_mcp_executable_path(t.common.executable);
  if (!exe) return unexpected(exe.error());
  const std::string command = claude_code::command_text(t.common.name, *exe);
  std::ostream& out = context.console.out;
  if (t.common.dry_run) {
    out << "🔍 Dry run - would execute:\n   " << command << "\n";
    return {};
  }
  if (!t.execute) {
    out << "📋 To install qlix MCP server into Claude Code, run:\n\n   " << command
        << "\n\n   Or use --execute to run this command automatically.\n";
    return {};
  }
  out << "🚀 Executing: " << command << "\n" << std::flush;
  // `claude` shares our console, its standard input included, so it can ask
  // what it needs to. Only a user's command reaches here: the agent server
  // runs qlix commands as children whose standard input is /dev/null.
  utils::SpawnOptions options;
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  options.share_console = true;
  auto child = utils::Subprocess::spawn({"claude", "mcp", "add", t.common.name, "--", path_text(*exe), "mcp", "server"},
                                        options);
  if (!child) {
    return unexpected(
        Error("Failed to execute 'claude' command. Is Claude Code CLI installed?", Error(child.error().message())));
  }
  auto status = child->wait();
  if (!status) {
    return unexpected(
        Error("Failed to execute 'claude' command. Is Claude Code CLI installed?", Error(status.error().message())));
  }
  if (!status->success()) {
    return unexpected(Error("claude mcp add command failed with exit code: " +
                            (status->code ? std::to_string(*status->code) : std::string("None"))));
  }
  out << "✅ Successfully added '" << t.common.name << "' to Claude Code.\n";
  return {};
}

}  // namespace

namespace vscode {
fs::path get_workspace_config_path(const fs::path& directory) { return directory / ".vscode" / "mcp.json"; }

Expected<fs::path> get_kestrav_config_path() {
  auto home = home_directory();
  if (!home) return unexpected(home.error());
  return *home / ".kestrav" / "mcp.json";
}

std::string generate_vscode_deeplink(const std::string& scheme, const std::string& name, const McpServerConfig& entry) {
  Json payload = {{"name", name}, {"command", entry.command}, {"args", entry.args}};
  return scheme + ":mcp/install?" + api::http::percent_encode(compact(payload));
}
}  // namespace vscode

namespace lm_studio {
std::string generate_lmstudio_deeplink(const std::string& name, const McpServerConfig& entry) {
  Json payload = {{"command", entry.command}, {"args", entry.args}};
  return "lmstudio://add_mcp?name=" + api::http::percent_encode(name) +
         "&config=" + api::http::percent_encode(adb::protocol::base64_encode(compact(payload)));
}
}  // namespace lm_studio

namespace claude_code {
std::string command_text(const std::string& name, const fs::path& executable) {
  return "claude mcp add " + name_word(name) + " -- " + display_word(path_text(executable)) + " mcp server";
}
}  // namespace claude_code

Expected<void> open_deep_link(const std::string& link, HostPlatform host, std::stop_token stop) {
  auto opened = utils::platform::open_url(link, host, std::move(stop));
  if (opened) return {};
  const std::string opener = host == HostPlatform::MacOS ? "open" : "xdg-open";
  return unexpected(Error("Failed to open URL with '" + opener + "' command", opened.error()));
}

Expected<void> install_editor_target(InstallContext& context, const InstallTarget& t) {
  switch (t.kind) {
    case Kind::Vscode: return install_vscode_like(context, t, "vscode", "VS Code");
    case Kind::VscodeInsiders: return install_vscode_like(context, t, "vscode-insiders", "VS Code Insiders");
    case Kind::LmStudio: return install_lm_studio(context, t);
    case Kind::ClaudeCode: return install_claude_code(context, t);
    default: return unexpected(Error(std::string("not an editor target: ") + target_name(t.kind)));
  }
}

}  // namespace qlix_lib::commands::mcp::install
