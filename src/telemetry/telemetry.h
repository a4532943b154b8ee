// The process-wide usage-telemetry facade of qlix and nuvik-dev-mcp.
//
// Every event the program records goes through here: lifecycle events,
// command and agent tool calls, resource reads and the events external
// tools report through the hidden bridges. Callers never check whether
// telemetry is on: every call made while no session exists is a silent
// no-op, and no call fails towards its caller. Events go to the SQLite event
// store of the telemetry library (libraries/devtelemetry) and are uploaded
// later, never on the caller's path.
//
// QLIX_DISABLE_TELEMETRY (any value) keeps telemetry off in every program:
// `initialize_telemetry` then starts nothing and the background uploader
// sends nothing. Recorded request JSON is redacted (typed text, tokens,
// passwords, credentials) before it is stored.
//
// Thread-safe: any thread may call any operation.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtelemetry/event.h"

namespace qlix_lib::telemetry {

// The fixed identity of this program towards the telemetry library.
inline constexpr const char* kAppName = "nuvki_dev_mcp_server";
inline constexpr const char* kEventTable = "nuvik_dev_mcp_server_events";
inline constexpr const char* kServerName = "qlix";
inline constexpr const char* kServerType = "internal";
inline constexpr std::uint32_t kToolId = 10;
// "qlix/1.1.0-dev".
const std::string& app_version();

// Installs the program's logging, folders and process runner into the
// telemetry library (idempotent). Every entry point below calls it.
void install_library_services();

// When the first argument after the program path is "--devtelemetry-upload",
// this process is the background uploader: it uploads what is pending and
// ends the process. Otherwise it returns at once.
void try_run_uploader(int argc, char** argv);

// Starts the process-wide session (`verbose`: the command line asked for more
// log output). A failure is logged and leaves the slot as it was; a second
// call replaces the first handle. Nothing happens when QLIX_DISABLE_TELEMETRY
// is set. The web consent decision is refreshed first (a request of at most
// about 5 seconds, cut short by `stop`): on the calling thread, or, when the
// caller is a task of the runtime (`inside_runtime`, the agent server), on a
// thread of its own that the caller waits for.
void initialize_telemetry(bool verbose, bool inside_runtime = false, std::stop_token stop = {});

// Closes the session once (a `qlix` run then starts its background
// uploader); later calls do nothing.
void close_telemetry();

// A new event carrying the common extras (event_name, event_type,
// event_request_time, mcp_server_name/type/version).
devtelemetry::event::TelemetryEvent base_event(const std::string& event_name, const std::string& event_type);
// Hands a finished event to the handle (dropped when the slot is empty or
// consent is not given).
void log_event(devtelemetry::event::TelemetryEvent event);

// One "server_lifecycle" event named `name` ("cli_startup", "startup", …).
void log_server_lifecycle(const std::string& name);

// One "tool_call" event ("cli:device:list", "mcp:ui_tap"). The request JSON
// is redacted before it is stored.
void log_tool_call(const std::string& tool_name, bool success, std::uint64_t duration_ms,
                   const std::optional<std::string>& error_message, const std::optional<std::string>& request_json);

struct ExternalToolCall {
  std::string tool_name;
  std::string source;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> session_id;
  std::optional<std::string> request_json;
  bool success = true;
};
void log_tool_call_ext(const ExternalToolCall& call);
void log_resource_call(const std::string& uri, bool success, std::uint64_t duration_ms,
                       const std::optional<std::string>& error_message);
void log_session_event(const std::string& event_name, const std::string& source, const std::string& session_id,
                       const std::optional<std::string>& client_version, const std::optional<std::string>& device,
                       std::optional<std::uint16_t> port, std::optional<std::uint64_t> duration_ms,
                       const std::optional<std::string>& reason);
void log_error_ext(const std::string& error_type, const std::string& error_message,
                   const std::optional<std::string>& context, const std::string& source,
                   const std::optional<std::string>& session_id);
// An event named by an external tool, without the common extras; `data` is
// stored as compact JSON text (redacted like request JSON).
void log_external_event(const std::string& event_name, const std::string& source,
                        const std::optional<nlohmann::json>& data);

// Remembers the connected agent client (or bridge) for later tool calls.
void set_client_info(const std::string& client_name, const std::string& client_version);

// Request JSON as stored: values of members that hold typed text
// ("input_text") or whose names speak of secrets (token, password, secret,
// auth, credential, cookie, api key) and the user's own values ("package",
// "query", "address") are replaced by "<text:N>", paths
// ("path", "…_path") by "<path:N>"; the `command` of run_qlix_cmd keeps only its first word and option names.
// Text that is not a JSON object is replaced by "<text:N>" as a whole.
std::string redact_request_json(const std::string& tool_name, const std::string& json_text);

// An error text as stored: its fixed text, with what may be the caller's
// values or the device's output replaced by their shape. The text up to the
// first ": " (or line end) is kept, with quoted spans as "<text:N>", words
// holding a "/" as "<path:N>" and every string value of `request_json` as
// its shape; what follows is stored as "<text:N>" unless it is a number or
// already a shape. Used for every error message that telemetry records.
std::string redact_error_text(const std::string& message, const std::optional<std::string>& request_json);

// Whole milliseconds, saturating at the largest 64-bit value.
std::uint64_t elapsed_millis(std::chrono::steady_clock::duration elapsed);

// Times one agent tool call and records it when destroyed. A handler that
// fails calls `fail` so the call is recorded with its real outcome.
class ToolCallGuard {
 public:
  // tool name: the agent tool's name; recorded as "mcp:" + name.
  static ToolCallGuard make(const std::string& tool_name);
  template <typename Request>
  static ToolCallGuard with_request(const std::string& tool_name, const Request& request) {
    std::optional<std::string> text;
    try {
      nlohmann::json j;
      if constexpr (requires { request.to_json(); }) {
        j = request.to_json();
      } else {
        j = request;
      }
      std::string compact;
      compact.reserve(128);
      compact = j.dump();
      text = std::move(compact);
    } catch (...) {
      // Unserialisable request: recorded without request JSON.
    }
    return with_request_json(tool_name, std::move(text));
  }
  // With the request already written as compact JSON (absent: none). The
  // clock starts after the request was written.
  static ToolCallGuard with_request_json(const std::string& tool_name, std::optional<std::string> request_json);
  ToolCallGuard(ToolCallGuard&& other) noexcept;
  ToolCallGuard& operator=(ToolCallGuard&&) = delete;
  ToolCallGuard(const ToolCallGuard&) = delete;
  ~ToolCallGuard();

  void fail(std::string error_message);
  const std::optional<std::string>& request_json() const { return request_json_; }

 private:
  ToolCallGuard() = default;
  std::string tool_name_;
  std::optional<std::string> error_;
  std::optional<std::string> request_json_;
  std::chrono::steady_clock::time_point start_;
  bool success_ = true;
  bool armed_ = true;
};

// Times one agent resource read and records it when destroyed.
class ResourceCallGuard {
 public:
  static ResourceCallGuard make(const std::string& uri);
  ResourceCallGuard(ResourceCallGuard&& other) noexcept;
  ResourceCallGuard& operator=(ResourceCallGuard&&) = delete;
  ResourceCallGuard(const ResourceCallGuard&) = delete;
  ~ResourceCallGuard();
  void fail(std::string error_message);

 private:
  ResourceCallGuard() = default;
  std::string uri_;
  std::optional<std::string> error_;
  std::chrono::steady_clock::time_point start_;
  bool success_ = true;
  bool armed_ = true;
};

// ---- Tests ----

// A recorded event as read back from the event store.
struct RecordedEvent {
  std::string event_name;    // the `event_name` extra: "tool_call", "cli_startup", …
  std::string event_type;    // the `event_type` extra: "tool_execution", "server_lifecycle", …
  std::string event_cmd;     // tool name (tool calls)
  std::string event_result;  // "SUCCESS" or "FAILURE" (tool calls)
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> event_request_json;
  std::string library_name;  // the library event name ("nuvik_dev_mcp_server_events")
  nlohmann::json extras;     // every extra
};

// The events of the current or last session, oldest first, read from its
// store.
std::vector<RecordedEvent> recorded_events();
// Starts a session on `data_dir` (consent and identity files under it, the
// store in <data_dir>/telemetry) that records when `opted_in` (the consent
// file there is written accordingly), uploads nothing and refreshes nothing.
void initialize_telemetry_for_tests(const std::filesystem::path& data_dir, bool opted_in = true);
// Closes nothing: drops any session and the client information (tests).
void reset_for_tests();

namespace telemetry_impl {
using qlix_lib::telemetry::base_event;
using qlix_lib::telemetry::close_telemetry;
using qlix_lib::telemetry::initialize_telemetry;
using qlix_lib::telemetry::log_error_ext;
using qlix_lib::telemetry::log_event;
using qlix_lib::telemetry::log_external_event;
using qlix_lib::telemetry::log_resource_call;
using qlix_lib::telemetry::log_server_lifecycle;
using qlix_lib::telemetry::log_session_event;
using qlix_lib::telemetry::log_tool_call;
using qlix_lib::telemetry::log_tool_call_ext;
using qlix_lib::telemetry::try_run_uploader;
}  // namespace telemetry_impl

}  // namespace qlix_lib::telemetry
