#include "commands/vscode/vscode.h"

#include <ostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "auth/status.h"
#include "auth/token.h"
#include "commands/options.h"
#include "telemetry/telemetry.h"

namespace qlix_lib::commands::vscode {

namespace {
// Adds subcommand `name` to `cmd`, filling a `C` as it is parsed.
template <typename C>
std::pair<CLI::App&, C&> add_vscode_command(CLI::App& cmd, std::string name, std::string about) {
  auto& sub = add_record_command(cmd, std::move(name), std::move(about), VscodeCommand{C{}});
  return {sub, std::get<C>(sub.record.command)};
}
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
}  // namespace

void declare(CLI::App& cmd) {
  cmd.require_subcommand(1);
  auto [start, started] = add_vscode_command<SessionStartArgs>(cmd, "session-start",
                                                               "Signal the start of a VS Code session");
  start.add_option("--session-id", started.session_id, "Unique session ID from VS Code")
      ->type_name("SESSION_ID")
      ->required();
  start.add_option("--extension-version", started.extension_version, "VS Code extension version")
      ->type_name("EXTENSION_VERSION");
  start.add_option("--vscode-version", started.vscode_version, "VS Code version")->type_name("VSCODE_VERSION");
  start.add_option("--machine-id", started.machine_id, "Machine ID (anonymized)")->type_name("MACHINE_ID");
  auto [end, ended] = add_vscode_command<SessionEndArgs>(cmd, "session-end", "Signal the end of a VS Code session");
  end.add_option("--session-id", ended.session_id, "Unique session ID from VS Code (should match session-start)")
      ->type_name("SESSION_ID")
      ->required();
  end.add_option("--reason", ended.reason, "Reason for session end (e.g., \"user_closed\", \"extension_deactivated\")")
      ->type_name("REASON");
  add_vscode_command<AuthStatus>(cmd, "auth-status", "Get auth status in JSON format (non-interactive)");
}

Expected<VscodeCommand> from_matches(const CLI::App& cmd) {
  const VscodeCommand* chosen = chosen_record<VscodeCommand>(cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  return *chosen;
}

std::string session_event_text(const std::string& event, const std::string& session_id,
                               const std::optional<std::string>& extension_version,
                               const std::optional<std::string>& vscode_version,
                               const std::optional<std::string>& reason) {
  std::string s = "vscode_" + event + ":session=" + session_id;
  if (extension_version) s += ",ext=" + *extension_version;
  if (vscode_version) s += ",vscode=" + *vscode_version;
  if (reason) s += ",reason=" + *reason;
  return s;
}

void log_vscode_session_event(const std::string& event, const std::string& session_id,
                              const std::optional<std::string>& extension_version,
                              const std::optional<std::string>& vscode_version,
                              const std::optional<std::string>& /*machine_id*/,
                              const std::optional<std::string>& reason) {
  qlix_lib::telemetry::log_server_lifecycle(
      session_event_text(event, session_id, extension_version, vscode_version, reason));
}

Expected<void> execute(const VscodeCommand& command, core::Context& context) { return execute(command, context.out()); }

Expected<void> execute(const VscodeCommand& command, std::ostream& out) {
  const auto dump = [](const nlohmann::json& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (const auto* s = std::get_if<SessionStartArgs>(&command.command)) {
    log_vscode_session_event("session_start", s->session_id, s->extension_version, s->vscode_version, s->machine_id,
                             std::nullopt);
    out << dump({{"event", "session_start"}, {"session_id", s->session_id}, {"status", "ok"}}, -1) << "\n";
  } else if (const auto* e = std::get_if<SessionEndArgs>(&command.command)) {
    log_vscode_session_event("session_end", e->session_id, std::nullopt, std::nullopt, std::nullopt, e->reason);
    out << dump({{"event", "session_end"}, {"session_id", e->session_id}, {"status", "ok"}}, -1) << "\n";
  } else {
    auto status = auth::status::AuthStatus::check_with_user_info();
    if (!status) return unexpected(status.error());
    nlohmann::json j{{"authenticated", status->authenticated},
                     {"email", opt(status->email)},
                     {"name", opt(status->name)},
                     {"source", status->source ? nlohmann::json(auth::token::source_text(*status->source))
                                               : nlohmann::json(nullptr)},
                     {"user_id", opt(status->user_id)}};
    out << dump(j, 2) << "\n";
  }
  out << std::flush;
  if (!out) return unexpected(Error("Failed to write the acknowledgement"));
  return {};
}

}  // namespace qlix_lib::commands::vscode
