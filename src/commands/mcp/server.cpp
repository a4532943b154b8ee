#include "commands/mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <variant>

#include "adb/path.h"
#include "config/settings.h"
#include "mcp/config.h"
#include "mcp/logging.h"
#include "mcp/server/server.h"
#include "mcp/server/session.h"
#include "telemetry/telemetry.h"
#include "utils/platform.h"
#include "utils/test_seams.h"
#include "utils/text.h"

namespace qlix_lib::commands::mcp::server {

namespace fs = std::filesystem;
namespace logging = qlix_lib::mcp::logging;
using qlix_lib::mcp::server::NuvikServer;
using qlix_lib::mcp::server::Session;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("qlix_lib::commands::mcp::server"); }

// A path as text, or absent when it is not valid UTF-8.
std::optional<std::string> path_text(const fs::path& p) {
  std::string s = p.string();
  if (!utils::is_valid_utf8(s)) return std::nullopt;
  return s;
}

logging::Destination choose_destination(const McpServerArgs& args) {
  const std::optional<fs::path> fallback = logging::get_default_log_path();
  if (args.log_output == std::optional<std::string>("stderr")) return logging::ToStderr{};
  if (args.log_output == std::optional<std::string>("none")) return logging::NoLog{};
  if (args.log_output == std::optional<std::string>("file")) {
    if (args.log_file) return logging::ToFile{*args.log_file};
    if (fallback) {
      if (auto t = path_text(*fallback)) return logging::ToFile{*t};
    }
    return logging::ToFile{"mcp.log"};
  }
  if (!fallback) return logging::ToStderr{};
  if (auto t = path_text(*fallback)) return logging::ToFile{*t};
  return logging::ToFile{"mcp.log"};
}

std::string choose_level(const McpServerArgs& args, const qlix_lib::mcp::config::Config& config) {
  if (args.debug) return "DEBUG";
  if (args.log_level) return *args.log_level;
  if (auto env = logging::get_env_log_level()) return *env;
  if (config.log_verbosity) return *config.log_verbosity;
  return "INFO";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// The session's bounds; tests may shorten the output's stall limit.
qlix_lib::mcp::server::SessionLimits session_limits() {
  qlix_lib::mcp::server::SessionLimits limits;
  if (auto v = utils::test_seams::value(utils::test_seams::Seam::McpOutputStallMs)) {
    char* end = nullptr;
    const long long ms = std::strtoll(v->c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0) limits.output_stall_limit = std::chrono::milliseconds(ms);
  }
  return limits;
}

}  // namespace

Expected<void, Error> handle_mcp_server_command(const McpServerArgs& args, int in_fd, int out_fd,
                                                core::Context& context) {
  // 1-3. Settings, the server configuration, the adb executable.
  const auto& settings = context.settings();
  if (!settings) return unexpected(Error::from(settings.error()));
  auto config = qlix_lib::mcp::config::load_config();
  if (!config) return unexpected(config.error());
  if (auto adb = adb::find_adb(*settings)) config->adb_path = utils::lossy_utf8(adb->string());

  // 4-6. Logging.
  const logging::Destination destination = choose_destination(args);
  const std::string level = choose_level(args, *config);
  auto active = logging::init_logging(level, destination);
  if (!active) return unexpected(active.error());
  const bool logging_on = *active;

  log()->info("Starting Nuvik MCP server v{} (via qlix)", "1.1.0");

  // 8. Telemetry: off with --no-telemetry and with the variable that turns
  // it off for the command line.
  const bool telemetry_on = !args.no_telemetry && !utils::platform::env_var("QLIX_DISABLE_TELEMETRY").has_value();
  if (telemetry_on) {
    telemetry::initialize_telemetry(false, /*inside_runtime=*/true, context.stop_token());
    telemetry::log_server_lifecycle("startup");
  }

  // 9-11. The token from the command line replaces the file's; the server.
  if (args.zelt_pellin_token) config->zelt_pellin_token = args.zelt_pellin_token;
  log()->info("Configuration loaded (debug={}, full_docs={}, perf_tools={})", flag(args.debug),
              flag(args.enable_full_docs), flag(!args.disable_perf_tools));
  // The device of the server's own command line is every call's device
  // when the call names none, as for any other command.
  auto server = NuvikServer::make(std::move(*config), args.debug, args.disable_perf_tools, context.stop_token(),
                                  context.named_device());
  if (!server) return unexpected(server.error());

  // 12, 13.
  if (args.transport != "stdio") {
    return unexpected(Error("Unsupported transport: " + args.transport + ". Only 'stdio' is currently supported."));
  }
  log()->info("Starting stdio transport");
  if (telemetry_on) telemetry::log_server_lifecycle("ready");

  // 14-16. Serve.
  Expected<void, Error> served;
  size_t dropped = 0;
  {
    Session session(**server, in_fd, out_fd, context.runtime(), session_limits());
    served = session.run();
    dropped = session.dropped_answers();
  }
  if (!served) {
    std::string text = "Server error: " + served.error().message();
    for (const std::string& cause : served.error().causes()) text += ": " + cause;
    if (logging_on) log()->error("{}", text);
    // Lost answers are told on standard error whatever the log's
    // destination (and also when the run was interrupted, which the
    // command line otherwise ends quietly).
    const bool log_on_stderr = logging_on && std::holds_alternative<logging::ToStderr>(destination);
    if (!logging_on || (dropped > 0 && !log_on_stderr)) {
      std::string line = text + "\n";
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    }
    if (dropped > 0) return unexpected(Error::reported(served.error().message(), 1));
    return served;
  }
  if (telemetry_on) telemetry::log_server_lifecycle("shutdown");
  log()->info("MCP server shutdown complete");
  return {};
}

Expected<void, Error> handle_mcp_server_command(const McpServerArgs& args, core::Context& context) {
  // The protocol gets a private copy of standard output; descriptor 1 itself
  // goes to standard error, so a stray write from any thread or library
  // cannot corrupt the stream.
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) return unexpected(Error("failed to set up standard output", Error(IoError::last().message())));
  ::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto outcome = handle_mcp_server_command(args, STDIN_FILENO, protocol_fd, context);
  ::fflush(stdout);
  ::dup2(protocol_fd, STDOUT_FILENO);
  ::close(protocol_fd);
  return outcome;
}

}  // namespace qlix_lib::commands::mcp::server
