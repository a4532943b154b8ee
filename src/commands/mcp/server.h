// `qlix mcp server` and `nuvik-dev-mcp`: the start-up and shutdown of the
// agent tool server around one protocol session on standard input and
// output.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "utils/error.h"

namespace qlix_lib::commands::mcp::server {

// The server options. The default value is the parsed default without the
// environment.
struct McpServerArgs {
  std::string transport = "stdio";
  std::optional<std::string> log_level;
  std::optional<std::string> log_output;
  std::optional<std::string> log_file;
  bool debug = false;
  std::optional<std::string> zelt_pellin_token;  // a secret: never logged
  bool no_telemetry = false;
  bool enable_full_docs = false;
  bool disable_perf_tools = false;

  bool operator==(const McpServerArgs&) const = default;
};

// Loads settings and the server configuration, sets up logging and
// telemetry (also off when QLIX_DISABLE_TELEMETRY is set), builds the server
// and serves one session on standard input and output. Standard output
// carries nothing but protocol messages: while the session runs, descriptor
// 1 is pointed at standard error and the protocol writes to a private copy.
// Returns when the client closes its side (success) or with the start-up or
// handshake error. The settings come from `context`, and the requests run on
// its runtime.
[[nodiscard]] Expected<void, Error> handle_mcp_server_command(const McpServerArgs& args, core::Context& context);

// The same over given descriptors (tests).
[[nodiscard]] Expected<void, Error> handle_mcp_server_command(const McpServerArgs& args, int in_fd, int out_fd,
                                                              core::Context& context);

}  // namespace qlix_lib::commands::mcp::server
