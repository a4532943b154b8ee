/*
 * Describes the arguments of the performance tools: listing, loading and querying Perfetto traces,
 * and capturing new ones. Each `fields()` builds its table on the first call, which C++ makes safe
 * between threads, and then returns the same constant object. The simple tables are written as one
 * initializer. The two capture tables are put together step by step, because they share a block of
 * switches that a helper appends.
 */
#include "mcp/tools/perf.h"

namespace qlix_lib::mcp::tools::perf {

namespace {

// Shared by the five tools that fall back to the latest trace, so that they promise the same
// thing. A tool that does something else without a session needs its own text, as
// `GetPerfettoContextRequest` has.
constexpr const char* kSessionText =
    "The file name of the trace (session ID). If omitted, uses the most recently captured trace.";

// The six switches, in their declaration order after `output_name`.
template <typename R>
void add_flags(std::vector<fields::Field<R>>& out) {
  // `R` can be any record that has these six members under the same names; a missing or renamed
  // one fails to compile. By the defaults below, a 'custom' request that sets no switch has
  // `gpu_metrics` and `cpu_scheduling` on and the other four off. The entries go to the end of
  // `out`, so the caller adds its own fields first.
  out.push_back(fields::defaulted(&R::gpu_render_stage, "gpu_render_stage",
                                  "Enable GPU render stage tracing. Only with mode 'custom'.", false));
  out.push_back(
      fields::defaulted(&R::gpu_metrics, "gpu_metrics", "Enable GPU metrics tracing. Only with mode 'custom'.", true));
  out.push_back(fields::defaulted(&R::cpu_scheduling, "cpu_scheduling",
                                  "Enable CPU scheduling tracing. Only with mode 'custom'.", true));
  out.push_back(
      fields::defaulted(&R::xr_runtime, "xr_runtime", "Enable XR runtime metrics. Only with mode 'custom'.", false));
  out.push_back(fields::defaulted(&R::vulkan_layer, "vulkan_layer",
                                  "Enable Vulkan OS layer tracing. Only with mode 'custom'.", false));
  out.push_back(fields::defaulted(&R::extended_scheduling, "extended_scheduling",
                                  "Enable extended scheduling events. Only with mode 'custom'.", false));
}

}  // namespace

const fields::Record<GetTracesRequest>& GetTracesRequest::fields() {
  // The default is given twice, as the typed value and as the 10 in the help text; change both
  // together.
  static const fields::Record<GetTracesRequest> t{
      "GetTracesRequest",
      "Request parameters for get_traces tool.",
      {fields::defaulted(&GetTracesRequest::limit, "limit", "Maximum number of traces to return (default: 10)",
                         std::uint64_t{10})}};
  return t;
}

const fields::Record<AnalyzeTraceRequest>& AnalyzeTraceRequest::fields() {
  // Both arguments may be left out. The 'overview' default for `focus` is stated in words and not
  // as a value in the table, so the code that reads the request has to apply it.
  static const fields::Record<AnalyzeTraceRequest> t{
      "AnalyzeTraceRequest",
      "Request parameters for analyze_trace tool.",
      {fields::optional(&AnalyzeTraceRequest::session_id, "session_id", kSessionText),
       fields::optional(&AnalyzeTraceRequest::focus, "focus",
                        "Analysis focus area: 'overview' (default \u2014 full analysis), 'gpu' (GPU metrics only), "
                        "'cpu' (CPU + thread analysis), 'frames' (frame timing only), 'threads' (thread state "
                        "only).")}};
  return t;
}

const fields::Record<RunSqlQueryRequest>& RunSqlQueryRequest::fields() {
  static const fields::Record<RunSqlQueryRequest> t{
      "RunSqlQueryRequest",
      "Request parameters for run_sql_query tool.",
      {fields::optional(&RunSqlQueryRequest::session_id, "session_id", kSessionText),
       fields::required(&RunSqlQueryRequest::query, "query", "SQL query to execute against the trace")}};
  return t;
}

const fields::Record<HexToDatetimeRequest>& HexToDatetimeRequest::fields() {
  // The timestamp is taken as a string because JSON has no hexadecimal numbers.
  static const fields::Record<HexToDatetimeRequest> t{
      "HexToDatetimeRequest",
      "Request parameters for hex_to_datetime tool.",
      {fields::required(&HexToDatetimeRequest::hex_str, "hex_str",
                        "Hexadecimal string representing a Unix timestamp")}};
  return t;
}

const fields::Record<TraceThreadStateRequest>& TraceThreadStateRequest::fields() {
  // `utid` must be sent, while the time window may be left out or given in part: with just
  // `start_ts` = 5000000 the query runs from 5 ms to `kDefaultEndTs`. The help text calls that end
  // "very large" and gives no number, so it stays true if the constant changes.
  static const fields::Record<TraceThreadStateRequest> t{
      "TraceThreadStateRequest",
      "Request parameters for trace_thread_state tool.",
      {fields::optional(&TraceThreadStateRequest::session_id, "session_id", kSessionText),
       fields::required(&TraceThreadStateRequest::utid, "utid", "Unique thread identifier (utid) from Perfetto trace"),
       fields::defaulted(&TraceThreadStateRequest::start_ts, "start_ts",
                         "Start time of the query in nanoseconds (default: 0)", std::int64_t{0}),
       fields::defaulted(&TraceThreadStateRequest::end_ts, "end_ts",
                         "End time of the query in nanoseconds (default: very large)", kDefaultEndTs)}};
  return t;
}

const fields::Record<GetGpuCountersRequest>& GetGpuCountersRequest::fields() {
  // Start and end times are two separate arrays, both required, so even a single frame is sent as
  // two arrays of one element, such as [100] and [200].
  static const fields::Record<GetGpuCountersRequest> t{
      "GetGpuCountersRequest",
      "Request parameters for get_counter_for_gpu_frames tool.",
      {fields::optional(&GetGpuCountersRequest::session_id, "session_id", kSessionText),
       fields::required(&GetGpuCountersRequest::start_ts, "start_ts",
                        "Array of start times of GPU frames in nanoseconds"),
       fields::required(&GetGpuCountersRequest::end_ts, "end_ts", "Array of end times of GPU frames in nanoseconds")}};
  return t;
}

const fields::Record<GetPerfettoContextRequest>& GetPerfettoContextRequest::fields() {
  // Leaving out the session here gives the generic context and not the latest trace, which is why
  // `kSessionText` is not used.
  static const fields::Record<GetPerfettoContextRequest> t{
      "GetPerfettoContextRequest",
      "Request parameters for get_perfetto_context tool.",
      {fields::optional(&GetPerfettoContextRequest::session_id, "session_id",
                        "Optional session ID to load context for. If not provided, returns generic context.")}};
  return t;
}

const fields::Record<LoadTraceRequest>& LoadTraceRequest::fields() {
  static const fields::Record<LoadTraceRequest> t{
      "LoadTraceRequest",
      "Request parameters for load_trace_for_analysis tool.",
      {fields::optional(&LoadTraceRequest::session_id, "session_id", kSessionText)}};
  return t;
}

const fields::Record<CapturePerfettoTraceRequest>& CapturePerfettoTraceRequest::fields() {
  // A lambda called on the spot fills the table and hands over the finished record, so `t` can be
  // constant although its fields are appended one at a time.
  static const fields::Record<CapturePerfettoTraceRequest> t = [] {
    using R = CapturePerfettoTraceRequest;
    // The field list starts empty; the order of the calls below is the order of the entries: four
    // of its own, then the six switches.
    fields::Record<R> r{"CapturePerfettoTraceRequest", "Request parameters for capture_perfetto_trace tool.", {}};
    r.fields.push_back(fields::optional(
        &R::mode, "mode",
        "Capture mode preset: 'standard' (default, CPU scheduling + GPU counters + XR runtime), 'gpu' (render "
        "stages + Vulkan), 'cpu' (extended scheduling, no GPU), 'lightweight' (markers only), 'full' "
        "(everything), 'custom' (use individual flags)."));
    // The 5000 is in the help text alone; the field is optional and carries no default value here.
    r.fields.push_back(fields::optional(&R::duration_ms, "duration_ms",
                                        "Duration of capture in milliseconds. Default is 5000 (5 seconds)."));
    r.fields.push_back(fields::optional(
        &R::app, "app", "App package name to trace (e.g., 'com.example.myapp'). If not specified, auto-detects."));
    r.fields.push_back(
        fields::optional(&R::output_name, "output_name",
                         "Output filename (without extension). If not specified, generates a timestamp-based name."));
    // Must come after `output_name` to keep the switches last.
    add_flags(r.fields);
    return r;
  }();
  return t;
}

const fields::Record<StartPerfettoCaptureRequest>& StartPerfettoCaptureRequest::fields() {
  // Built in the same way as the table of `capture_perfetto_trace`, but without `duration_ms`:
  // this capture runs in the background and is ended through `stop_perfetto_capture`.
  static const fields::Record<StartPerfettoCaptureRequest> t = [] {
    using R = StartPerfettoCaptureRequest;
    fields::Record<R> r{"StartPerfettoCaptureRequest", "Request parameters for start_perfetto_capture tool.", {}};
    // The preset names repeat those of `capture_perfetto_trace` in a shorter text, so a new preset
    // has to be added in both places.
    r.fields.push_back(fields::optional(
        &R::mode, "mode", "Capture mode preset: 'standard' (default), 'gpu', 'cpu', 'lightweight', 'full', 'custom'."));
    r.fields.push_back(fields::optional(&R::app, "app", "App package name to trace. If not specified, auto-detects."));
    r.fields.push_back(fields::optional(&R::output_name, "output_name",
                                        "Output filename (without extension). If not specified, auto-generated."));
    // The same helper as above, so both capture tools offer the same switches with the same
    // defaults.
    add_flags(r.fields);
    return r;
  }();
  return t;
}

const fields::Record<StopPerfettoCaptureRequest>& StopPerfettoCaptureRequest::fields() {
  // Both values come from the output of `start_perfetto_capture` and both are required, so an
  // agent has to keep that output until it stops the capture, even when it left `output_name` to
  // be generated.
  static const fields::Record<StopPerfettoCaptureRequest> t{
      "StopPerfettoCaptureRequest",
      "Request parameters for stop_perfetto_capture tool.",
      {fields::required(&StopPerfettoCaptureRequest::pid, "pid",
                        "The PID of the background perfetto process (from start_perfetto_capture output)."),
       fields::required(&StopPerfettoCaptureRequest::output_name, "output_name",
                        "The output_name from start_perfetto_capture output.")}};
  return t;
}

}  // namespace qlix_lib::mcp::tools::perf
