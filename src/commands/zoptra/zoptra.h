// The hidden `xxzoptra` command: the web-XR SDK reports its tool calls,
// development-server sessions and errors through it into our usage
// telemetry. Every successful run prints one compact JSON line that
// acknowledges the event (keys sorted), whether or not telemetry stored it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"

namespace qlix_lib::commands::zoptra {

struct ToolCallArgs {
  std::string tool_name;
  std::uint64_t duration_ms = 0;
  bool failure = false;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
};
struct SessionStartArgs {
  std::string session_id;
  std::optional<std::string> zoptra_version;
  std::optional<std::string> device;
  std::optional<std::uint16_t> port;
};
struct SessionEndArgs {
  std::string session_id;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> reason;
};
struct ErrorArgs {
  std::string error_type;
  std::string message;
  std::optional<std::string> context;
  std::optional<std::string> session_id;
};
using ZoptraSubcommand = std::variant<ToolCallArgs, SessionStartArgs, SessionEndArgs, ErrorArgs>;

struct ZoptraCommand {
  std::optional<std::string> client_version;
  ZoptraSubcommand command;
};

void declare(CLI::App& zoptra_cmd);
[[nodiscard]] Expected<ZoptraCommand> from_matches(const CLI::App& zoptra_cmd);

// The compact request JSON of a tool call, keys in field order.
std::string tool_call_request_json(const ToolCallArgs& args);

// Records the event and prints its acknowledgement to `out` (the run's output).
[[nodiscard]] Expected<void> handle_zoptra_command(const ZoptraCommand& command, core::Context& context);
[[nodiscard]] Expected<void> handle_zoptra_command(const ZoptraCommand& command, std::ostream& out);

}  // namespace qlix_lib::commands::zoptra
