// The hidden `xxvscode` command: the editor extension records the start and
// end of its sessions and asks whether the user is signed in. Every
// successful run prints one JSON document.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"

namespace qlix_lib::commands::vscode {

struct SessionStartArgs {
  std::string session_id;
  std::optional<std::string> extension_version;
  std::optional<std::string> vscode_version;
  std::optional<std::string> machine_id;
};
struct SessionEndArgs {
  std::string session_id;
  std::optional<std::string> reason;
};
struct AuthStatus {};
using VscodeSubcommand = std::variant<SessionStartArgs, SessionEndArgs, AuthStatus>;
struct VscodeCommand {
  VscodeSubcommand command;
};

void declare(CLI::App& vscode_cmd);
[[nodiscard]] Expected<VscodeCommand> from_matches(const CLI::App& vscode_cmd);

// "vscode_{event}:session={id}" with ",ext=", ",vscode=" and ",reason="
// parts for the values given. The machine id is not used.
std::string session_event_text(const std::string& event, const std::string& session_id,
                               const std::optional<std::string>& extension_version,
                               const std::optional<std::string>& vscode_version,
                               const std::optional<std::string>& reason);
void log_vscode_session_event(const std::string& event, const std::string& session_id,
                              const std::optional<std::string>& extension_version,
                              const std::optional<std::string>& vscode_version,
                              const std::optional<std::string>& machine_id, const std::optional<std::string>& reason);

// Runs the subcommand, printing its document to `out` (the run's output).
[[nodiscard]] Expected<void> execute(const VscodeCommand& command, core::Context& context);
[[nodiscard]] Expected<void> execute(const VscodeCommand& command, std::ostream& out);

}  // namespace qlix_lib::commands::vscode
