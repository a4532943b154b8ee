#include "commands/mcp/install/json_targets.h"

#include <algorithm>
#include <ostream>

#include "utils/text.h"

namespace qlix_lib::commands::mcp::install {

namespace {

using utils::platform::HostPlatform;
using Kind = InstallTarget::Kind;

// macOS keeps these clients' settings in ~/Library/Application Support; on
// Linux they follow the configuration directory.
Expected<fs::path> app_support_dir(HostPlatform host) {
  auto home = home_directory();
  if (!home) return unexpected(home.error());
  if (host == HostPlatform::MacOS) return *home / "Library" / "Application Support";
  if (auto dir = utils::platform::config_dir(host)) return *dir;
  return unexpected(Error("Could not determine home directory"));
}

Expected<fs::path> in_home(const fs::path& relative) {
  auto home = home_directory();
  if (!home) return unexpected(home.error());
  return *home / relative;
}

std::vector<std::string> string_elements(const Json& array) {
  std::vector<std::string> out;
  for (const Json& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

const std::string kBackupError = "Failed to create backup";

Expected<void> install_android_studio(InstallContext& context, const InstallTarget& t) {
  auto path = android_studio::get_android_studio_config_path(t.version, context.host);
  if (!path) return unexpected(path.error());
  auto entry = generate_mcp_config_auto(t.common.executable);
  if (!entry) return unexpected(entry.error());
  JsonInstall install = mcp_servers_install("Android Studio", *path, t.common, *entry);
  install.closing = [](Console& console) {
    console.out << "\n   To enable MCP servers in Android Studio:\n"
                << "   1. Go to: File → Settings → Tools → Gemini → MCP Servers\n"
                << "   2. Enable the 'Enable MCP Servers' option\n";
  };
  return run_json_install(context, install);
}

Expected<void> install_plain(InstallContext& context, const InstallTarget& t, const std::string& label,
                             Expected<fs::path> path,
                             const std::function<McpServerConfig(const fs::path&)>& path_form = generate_mcp_config) {
  if (!path) return unexpected(path.error());
  auto entry = generate_mcp_config_auto(t.common.executable, path_form);
  if (!entry) return unexpected(entry.error());
  return run_json_install(context, mcp_servers_install(label, *path, t.common, *entry));
}

Expected<void> install_gemini_cli(InstallContext& context, const InstallTarget& t) {
  Expected<fs::path> path = t.workspace ? gemini_cli::get_workspace_config_path(*t.workspace)
                                        : gemini_cli::get_gemini_cli_user_config_path();
  if (!path) return unexpected(path.error());
  auto entry = generate_mcp_config_auto(t.common.executable);
  if (!entry) return unexpected(entry.error());
  JsonInstall install = mcp_servers_install(t.workspace ? "Gemini CLI (workspace)" : "Gemini CLI", *path, t.common,
                                            *entry);
  install.read_error = "Failed to read settings file";
  install.parse_error = "Failed to parse settings.json";
  install.backup_error = kBackupError;
  install.restart_label = "Gemini CLI";
  const std::string name = t.common.name;
  const McpServerConfig e = *entry;
  install.closing = [name, e](Console& console) {
    std::string args;
    for (const std::string& a : e.args) args += (args.empty() ? "" : " ") + a;
    console.out << "\n   Alternative: use the CLI command directly:\n"
                << "      gemini mcp add " << name_word(name) << " --command " << display_word(e.command) << " --args "
                << display_word(args) << "\n";
  };
  return run_json_install(context, install);
}

Expected<void> install_opencode(InstallContext& context, const InstallTarget& t) {
  Expected<fs::path> path = t.workspace ? opencode::get_workspace_config_path(*t.workspace)
                                        : opencode::get_opencode_global_config_path(context.host);
  if (!path) return unexpected(path.error());
  auto exe = get_mcp_executable_path(t.common.executable);
  if (!exe) return unexpected(exe.error());
  JsonInstall install;
  install.label = t.workspace ? "OpenCode (workspace)" : "OpenCode";
  install.path = *path;
  install.common = &t.common;
  const std::string name = t.common.name;
  const fs::path e = *exe;
  install.is_installed = [name, e](const Json& doc) {
    return opencode::is_opencode_server_already_installed(doc, name, e);
  };
  install.merge = [name, e](Json doc, bool force) {
    return merge_server_entry(std::move(doc), "mcp", name, opencode::generate_opencode_server_config(e), force);
  };
  install.parse_error = "Failed to parse opencode.json";
  install.backup_error = kBackupError;
  install.restart_label = "OpenCode";
  return run_json_install(context, install);
}

Expected<void> install_zed(InstallContext& context, const InstallTarget& t) {
  auto path = zed::get_zed_config_path(context.host);
  if (!path) return unexpected(path.error());
  auto exe = get_mcp_executable_path(t.common.executable);
  if (!exe) return unexpected(exe.error());
  JsonInstall install;
  install.label = "Zed";
  install.path = *path;
  install.common = &t.common;
  const std::string name = t.common.name;
  const fs::path e = *exe;
  install.is_installed = [name, e](const Json& doc) { return zed::is_zed_server_already_installed(doc, name, e); };
  install.merge = [name, e](Json doc, bool force) {
    return zed::merge_zed_config(std::move(doc), name, zed::generate_zed_server_config(e), force);
  };
  install.read_error = "Failed to read settings file";
  install.parse_error = "Failed to parse settings.json";
  install.backup_error = kBackupError;
  install.write_error = "Failed to write settings file";
  return run_json_install(context, install);
}

}  // namespace

namespace claude_desktop {
Expected<fs::path> get_claude_config_path(HostPlatform host) {
  if (host != HostPlatform::MacOS) {
    return unexpected(Error(
        "Claude Desktop has no Linux version, so there is no Claude Desktop configuration to install into on this "
        "system. Use claude-code for the Claude Code CLI."));
  }
  auto dir = app_support_dir(host);
  if (!dir) return unexpected(dir.error());
  return *dir / "Claude" / "claude_desktop_config.json";
}
}  // namespace claude_desktop

namespace cursor {
Expected<fs::path> get_cursor_config_path() { return in_home(fs::path(".cursor") / "mcp.json"); }
fs::path get_workspace_config_path(const fs::path& directory) { return directory / ".cursor" / "mcp.json"; }

McpServerConfig generate_cursor_mcp_config(const fs::path& executable) {
  McpServerConfig entry = generate_mcp_config(executable);
  if (entry.command.find(' ') == std::string::npos) return entry;
  // The shell sees the path as one quoted word, so nothing in it is run.
  return McpServerConfig{"sh", {"-c", utils::shell_quote(entry.command) + " mcp server"}, Json::object()};
}
}  // namespace cursor

namespace windsurf {
Expected<fs::path> get_windsurf_config_path() { return in_home(fs::path(".codeium") / "windsurf" / "mcp_config.json"); }
}  // namespace windsurf

namespace antigravity {
Expected<fs::path> get_antigravity_config_path() {
  return in_home(fs::path(".gemini") / "antigravity" / "mcp_config.json");
}
}  // namespace antigravity

namespace android_studio {
Expected<fs::path> get_android_studio_config_path(const std::optional<std::string>& version, HostPlatform host) {
  auto base = app_support_dir(host);
  if (!base) return unexpected(base.error());
  const fs::path google = *base / "Google";
  if (version) return google / *version / "mcp.json";
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(google, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (utils::is_valid_utf8(name) && name.starts_with("AndroidStudio")) found.push_back(it->path());
  }
  if (found.empty()) return google / "AndroidStudio2024.2" / "mcp.json";
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return found.back() / "mcp.json";
}
}  // namespace android_studio

namespace gemini_cli {
Expected<fs::path> get_gemini_cli_user_config_path() { return in_home(fs::path(".gemini") / "settings.json"); }
fs::path get_workspace_config_path(const fs::path& directory) { return directory / ".gemini" / "settings.json"; }
}  // namespace gemini_cli

namespace opencode {
Expected<fs::path> get_opencode_global_config_path(HostPlatform host) {
  if (host == HostPlatform::Linux) {
    if (!utils::platform::home_dir()) return unexpected(Error("Could not determine home directory"));
    if (auto dir = utils::platform::config_dir(host)) return *dir / "opencode" / "opencode.json";
  }
  return in_home(fs::path(".config") / "opencode" / "opencode.json");
}
fs::path get_workspace_config_path(const fs::path& directory) { return directory / "opencode.json"; }

Json generate_opencode_server_config(const fs::path& executable) {
  return Json{{"type", "local"}, {"command", {path_text(executable), "mcp", "server"}}, {"enabled", true}};
}

bool is_opencode_server_already_installed(const Json& document, const std::string& name, const fs::path& executable) {
  const Json* server = find_server_entry(document, "mcp", name);
  if (server == nullptr) return false;
  auto type = server->find("type");
  if (type == server->end() || !type->is_string() || type->get<std::string>() != "local") return false;
  auto command = server->find("command");
  if (command == server->end() || !command->is_array()) return false;
  if (string_elements(*command) != std::vector<std::string>{path_text(executable), "mcp", "server"}) return false;
  auto enabled = server->find("enabled");
  return enabled == server->end() || !enabled->is_boolean() || enabled->get<bool>();
}
}  // namespace opencode

namespace zed {
Expected<fs::path> get_zed_config_path(HostPlatform host) {
  auto dir = app_support_dir(host);
  if (!dir) return unexpected(dir.error());
  return host == HostPlatform::MacOS ? *dir / "Zed" / "settings.json" : *dir / "zed" / "settings.json";
}

Json generate_zed_server_config(const fs::path& executable) {
  return Json{{"command", {{"path", path_text(executable)}, {"args", {"mcp", "server"}}}}};
}

bool is_zed_server_already_installed(const Json& settings, const std::string& name, const fs::path& executable) {
  const Json* server = find_server_entry(settings, "context_servers", name);
  if (server == nullptr) return false;
  auto command = server->find("command");
  if (command == server->end() || !command->is_object()) return false;
  auto path = command->find("path");
  if (path == command->end() || !path->is_string() || path->get<std::string>() != path_text(executable)) return false;
  auto args = command->find("args");
  return args != command->end() && *args == Json{"mcp", "server"};
}

Expected<Json> merge_zed_config(Json settings, const std::string& name, const Json& entry, bool force) {
  if (!settings.is_object()) return unexpected(Error("settings.json must be a JSON object"));
  if (!settings.contains("context_servers")) settings["context_servers"] = Json::object();
  Json& servers = settings["context_servers"];
  if (!servers.is_object()) return unexpected(Error("context_servers must be a JSON object"));
  if (servers.contains(name) && !force) return unexpected(already_exists_error(name));
  servers[name] = entry;
  return settings;
}
}  // namespace zed

Expected<void> install_json_target(InstallContext& context, const InstallTarget& t) {
  switch (t.kind) {
    case Kind::ClaudeDesktop:
      return install_plain(context, t, "Claude Desktop", claude_desktop::get_claude_config_path(context.host));
    case Kind::Cursor:
      return install_plain(context, t, "Cursor",
                           t.workspace ? Expected<fs::path>(cursor::get_workspace_config_path(*t.workspace))
                                       : cursor::get_cursor_config_path(),
                           cursor::generate_cursor_mcp_config);
    case Kind::Windsurf: return install_plain(context, t, "Windsurf", windsurf::get_windsurf_config_path());
    case Kind::Antigravity: return install_plain(context, t, "Antigravity", antigravity::get_antigravity_config_path());
    case Kind::AndroidStudio: return install_android_studio(context, t);
    case Kind::GeminiCli: return install_gemini_cli(context, t);
    case Kind::OpenCode: return install_opencode(context, t);
    case Kind::Zed: return install_zed(context, t);
    default: return unexpected(Error(std::string("not a JSON target: ") + target_name(t.kind)));
  }
}

}  // namespace qlix_lib::commands::mcp::install
