// The request records of the performance agent tools: what each tool reads
// from the call's JSON arguments, with the reader's defaults. The records hold
// no behaviour; mode names, session lookup and trace naming belong to the
// tool bodies (mcp/server/perf_tools.h) and to core/perf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/tools/request_fields.h"

namespace qlix_lib::mcp::tools::perf {

// The default end of a thread-state query, in nanoseconds.
inline constexpr std::int64_t kDefaultEndTs = 1'000'000'000'000'000'000;

struct GetTracesRequest {
  std::uint64_t limit = 10;
  static const fields::Record<GetTracesRequest>& fields();
};

struct AnalyzeTraceRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> focus;
  static const fields::Record<AnalyzeTraceRequest>& fields();
};

struct RunSqlQueryRequest {
  std::optional<std::string> session_id;
  std::string query;
  static const fields::Record<RunSqlQueryRequest>& fields();
};

struct HexToDatetimeRequest {
  std::string hex_str;
  static const fields::Record<HexToDatetimeRequest>& fields();
};

struct TraceThreadStateRequest {
  std::optional<std::string> session_id;
  std::int64_t utid = 0;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = kDefaultEndTs;
  static const fields::Record<TraceThreadStateRequest>& fields();
};

struct GetGpuCountersRequest {
  std::optional<std::string> session_id;
  std::vector<std::int64_t> start_ts;
  std::vector<std::int64_t> end_ts;
  static const fields::Record<GetGpuCountersRequest>& fields();
};

struct GetPerfettoContextRequest {
  std::optional<std::string> session_id;
  static const fields::Record<GetPerfettoContextRequest>& fields();
};

struct LoadTraceRequest {
  std::optional<std::string> session_id;
  static const fields::Record<LoadTraceRequest>& fields();
};

// The six capture switches, honoured only with mode "custom".
struct CaptureFlags {
  bool gpu_render_stage = false;
  bool gpu_metrics = true;
  bool cpu_scheduling = true;
  bool xr_runtime = false;
  bool vulkan_layer = false;
  bool extended_scheduling = false;
};

struct CapturePerfettoTraceRequest {
  std::optional<std::string> mode;
  std::optional<std::uint32_t> duration_ms;  // none: the tool captures 5000 ms
  std::optional<std::string> app;
  std::optional<std::string> output_name;
  bool gpu_render_stage = false;
  bool gpu_metrics = true;
  bool cpu_scheduling = true;
  bool xr_runtime = false;
  bool vulkan_layer = false;
  bool extended_scheduling = false;
  CaptureFlags flags() const {
    return {gpu_render_stage, gpu_metrics, cpu_scheduling, xr_runtime, vulkan_layer, extended_scheduling};
  }
  static const fields::Record<CapturePerfettoTraceRequest>& fields();
};

// A background capture: no duration, it runs until stopped.
struct StartPerfettoCaptureRequest {
  std::optional<std::string> mode;
  std::optional<std::string> app;
  std::optional<std::string> output_name;
  bool gpu_render_stage = false;
  bool gpu_metrics = true;
  bool cpu_scheduling = true;
  bool xr_runtime = false;
  bool vulkan_layer = false;
  bool extended_scheduling = false;
  CaptureFlags flags() const {
    return {gpu_render_stage, gpu_metrics, cpu_scheduling, xr_runtime, vulkan_layer, extended_scheduling};
  }
  static const fields::Record<StartPerfettoCaptureRequest>& fields();
};

struct StopPerfettoCaptureRequest {
  std::uint32_t pid = 0;
  std::string output_name;
  static const fields::Record<StopPerfettoCaptureRequest>& fields();
};

}  // namespace qlix_lib::mcp::tools::perf
