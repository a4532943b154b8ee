// The process-wide usage-telemetry facade.
//
// Callers record lifecycle events and tool calls here without checking
// whether telemetry is on: every call made while no session exists is a
// silent no-op. Until the persistent event store joins the build, the session
// keeps its events in memory, where tests read them with `recorded_events`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qlix_lib::telemetry {

// When the first argument after the program path is "--devtelemetry-upload",
// this process is the background uploader: it uploads what is pending and
// ends the process. Otherwise it returns at once.
void try_run_uploader(int argc, char** argv);

// Starts the process-wide session (`verbose`: the command line asked for more
// log output). A failure is logged and leaves no session.
void initialize_telemetry(bool verbose);

// One "server_lifecycle" event named `name` ("cli_startup", "cli_shutdown").
void log_server_lifecycle(const std::string& name);

// One "tool_call" event. Never fails towards its caller.
void log_tool_call(const std::string& tool_name, bool success, std::uint64_t duration_ms,
                   const std::optional<std::string>& error_message,
                   const std::optional<std::string>& request_json);

// One "resource_call" event for a read of `uri`. Never fails towards its
// caller.
void log_resource_call(const std::string& uri, bool success, std::uint64_t duration_ms,
                       const std::optional<std::string>& error_message);

// The agent client's name and version, attached to the lifecycle events
// recorded afterwards.
void set_client_info(const std::string& name, const std::string& version);

// Closes the session once; later calls do nothing.
void close_telemetry();

// A recorded event, as the in-memory session holds it.
struct RecordedEvent {
  std::string event_name;  // "server_lifecycle", "tool_call" or "resource_call"
  std::string event_type;  // lifecycle name, "tool_execution" or "resource_read"
  std::string event_cmd;   // tool name (tool calls), URI (resource reads)
  std::string event_result;  // "SUCCESS" or "FAILURE" (tool calls)
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> event_request_json;
  std::optional<std::string> client_name;     // lifecycle events after set_client_info
  std::optional<std::string> client_version;
};

// The events of the current or last session, oldest first.
std::vector<RecordedEvent> recorded_events();
// Forgets every recorded event and closes any session (tests).
void reset_for_tests();

}  // namespace qlix_lib::telemetry
