// The performance agent tools: listing stored traces, reading their capture
// times, capturing on the headset and analysing traces in the trace
// processor. Each body takes the server state (its PerfOperations, shared by
// every call, so a trace loaded by one call stays loaded for the next) and
// answers one text: the tool's result, or an error text.
//
// The bodies run inside the tool-call envelope that their routes open
// (`NuvikServer::tool_router_perf`), after the gate on the server's
// disable_perf_tools switch. They block until the work is done and may run
// concurrently.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mcp/server/registry.h"
#include "mcp/tools/perf.h"

namespace qlix_lib::mcp::server {

class NuvikServer;

// The error text of every performance tool while they are disabled.
inline constexpr const char* kPerfToolsDisabled =
    "Performance tools are disabled. Start the server without --disable-perf-tools to enable them.";

BodyResult get_traces(NuvikServer& server, const tools::perf::GetTracesRequest& request);
BodyResult hex_to_datetime(NuvikServer& server, const tools::perf::HexToDatetimeRequest& request);
BodyResult load_trace_for_analysis(NuvikServer& server, const tools::perf::LoadTraceRequest& request);
BodyResult run_sql_query(NuvikServer& server, const tools::perf::RunSqlQueryRequest& request);
BodyResult analyze_trace(NuvikServer& server, const tools::perf::AnalyzeTraceRequest& request);
BodyResult trace_thread_state(NuvikServer& server, const tools::perf::TraceThreadStateRequest& request);
BodyResult get_counter_for_gpu_frames(NuvikServer& server, const tools::perf::GetGpuCountersRequest& request);
BodyResult get_perfetto_context(NuvikServer& server, const tools::perf::GetPerfettoContextRequest& request);
// The capture bodies wait on the headset; `stop` (the request's) ends them.
BodyResult capture_perfetto_trace(NuvikServer& server, const tools::perf::CapturePerfettoTraceRequest& request,
                                  std::stop_token stop = {});
BodyResult start_perfetto_capture(NuvikServer& server, const tools::perf::StartPerfettoCaptureRequest& request,
                                  std::stop_token stop = {});
BodyResult stop_perfetto_capture(NuvikServer& server, const tools::perf::StopPerfettoCaptureRequest& request,
                                 std::stop_token stop = {});

// The recorded forms of a call, so that telemetry holds no path in the clear:
// `request_json` with a "session_id" that is no valid trace name replaced by
// "<redacted>", and `error` with every word that holds a "/" replaced by
// "<path>" (closing punctuation kept).
std::string perf_telemetry_request(std::string request_json);
std::string perf_telemetry_error(std::string_view error);

}  // namespace qlix_lib::mcp::server
