#include "mcp/server/perf_tools.h"

#include <chrono>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/perf/capture_mode.h"
#include "core/perf/operations.h"
#include "core/perf/prompt.h"
#include "core/perf/trace_store.h"
#include "mcp/logging.h"
#include "mcp/server/server.h"
#include "telemetry/telemetry.h"
#include "utils/json.h"
#include "utils/runtime.h"

namespace qlix_lib::mcp::server {

namespace perf = ::qlix_lib::core::perf;
namespace req = tools::perf;

namespace {

auto log() { return logging::logger("qlix_lib::mcp::server::perf"); }

BodyResult ok(std::string text) { return {false, std::move(text)}; }
BodyResult fail(std::string text) { return {true, std::move(text)}; }
BodyResult fail(const perf::PerfError& e) { return {true, e.message()}; }

// The capture configuration of a request, or the unknown-mode text.
template <typename R>
tl::expected<perf::CaptureConfig, std::string> capture_config(const R& request, std::uint32_t duration_ms) {
  perf::CaptureConfig config;
  if (request.mode) {
    auto mode = perf::capture_mode_from_str_opt(*request.mode);
    if (!mode) return tl::unexpected(perf::unknown_capture_mode_message(*request.mode));
    config.mode = *mode;
  }
  config.app = request.app;
  config.output_name = request.output_name;
  config.duration_ms = duration_ms;
  const req::CaptureFlags f = request.flags();
  config.gpu_render_stage = f.gpu_render_stage;
  config.gpu_metrics = f.gpu_metrics;
  config.cpu_scheduling = f.cpu_scheduling;
  config.xr_runtime = f.xr_runtime;
  config.vulkan_layer = f.vulkan_layer;
  config.extended_scheduling = f.extended_scheduling;
  return config;
}

// A performance tool's route: the gate on the server's switch, then the body
// in the envelope, recorded without paths: the request when `record_request`
// (its session id only when it is a valid trace name), the error text with
// its path words replaced.
// A body that waits on the device also takes the request's stop.
template <typename R, typename Body>
Route perf_route(std::string_view name, bool record_request, Body body) {
  RouteHooks<R> hooks;
  hooks.gate = [](NuvikServer& server) -> std::optional<BodyResult> {
    if (!server.disable_perf_tools()) return std::nullopt;
    return BodyResult{true, kPerfToolsDisabled};
  };
  hooks.recorded_request = [record_request](const R& request) -> std::optional<std::string> {
    if (!record_request) return std::nullopt;
    return perf_telemetry_request(tools::fields::telemetry_json(request));
  };
  return request_route<R>(
      tool_attr(name, schema_of<R>()),
      [body](NuvikServer& server, R request, std::stop_token stop) {
        BodyResult result;
        if constexpr (std::is_invocable_v<Body, NuvikServer&, const R&, std::stop_token>) {
          result = body(server, request, std::move(stop));
        } else {
          result = body(server, request);
        }
        if (result.is_error) result.recorded_error = perf_telemetry_error(result.text);
        return result;
      },
      std::move(hooks));
}

}  // namespace

std::string perf_telemetry_request(std::string request_json) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(request_json, nullptr, false);
  if (!j.is_object()) return request_json;
  auto it = j.find("session_id");
  if (it == j.end() || !it->is_string() || !perf::invalid_trace_name(it->get<std::string>())) return request_json;
  *it = "<redacted>";
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string perf_telemetry_error(std::string_view error) {
  std::string out;
  size_t i = 0;
  while (i < error.size()) {
    if (error[i] == ' ' || error[i] == '\n' || error[i] == '\t') {
      out += error[i++];
      continue;
    }
    size_t end = i;
    while (end < error.size() && error[end] != ' ' && error[end] != '\n' && error[end] != '\t') ++end;
    std::string_view word = error.substr(i, end - i);
    if (word.find('/') == std::string_view::npos && word.find('\\') == std::string_view::npos) {
      out += word;
    } else {
      size_t keep = word.size();
      while (keep > 0 && std::string_view("),.:;'\"]").find(word[keep - 1]) != std::string_view::npos) --keep;
      out += "<path>";
      out += word.substr(keep);
    }
    i = end;
  }
  return out;
}

BodyResult get_traces(NuvikServer&, const req::GetTracesRequest& request) {
  log()->info("Tool called: get_traces limit={}", request.limit);
  // No limit lists nothing: never answer "none found" over a full store.
  if (request.limit == 0) return fail("Invalid limit: 0; the limit must be at least 1");
  const std::vector<std::string> ids = perf::list_traces(static_cast<std::size_t>(request.limit));
  if (ids.empty()) {
    nlohmann::ordered_json none;
    none["count"] = 0;
    none["message"] = "No trace files found.";
    none["next_steps"] = {"Capture a new trace: use capture_perfetto_trace (requires a connected Trelk device)",
                          "Load an existing .pftrace file: use load_trace_for_analysis with a session_id",
                          "Check device connection: use device_list"};
    none["traces"] = nlohmann::ordered_json::array();
    return ok(none.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  return ok(utils::to_pretty(nlohmann::ordered_json(ids)));
}

BodyResult hex_to_datetime(NuvikServer&, const req::HexToDatetimeRequest& request) {
  log()->info("Tool called: hex_to_datetime hex_str={}", logging::shown(request.hex_str));
  auto when = perf::hex_to_datetime(request.hex_str);
  if (!when) return fail("Invalid hex timestamp");
  return ok(perf::format_rfc3339(*when));
}

BodyResult load_trace_for_analysis(NuvikServer& server, const req::LoadTraceRequest& request) {
  auto id = server.perf().resolve_session_id(request.session_id);
  if (!id) return fail(id.error());
  log()->info("Tool called: load_trace_for_analysis session_id={}", logging::shown(*id));
  auto r = server.perf().load_trace(*id);
  if (!r) return fail(r.error());
  return ok(std::move(*r));
}

BodyResult run_sql_query(NuvikServer& server, const req::RunSqlQueryRequest& request) {
  auto id = server.perf().resolve_session_id(request.session_id);
  if (!id) return fail(id.error());
  log()->info("Tool called: run_sql_query session_id={} query={}", logging::shown(*id), logging::shown(request.query));
  // Running the caller's SQL against its own trace is the job of this tool;
  // the trace processor holds nothing but that trace.
  auto r = server.perf().run_sql_query(*id, request.query);
  if (!r) return fail(r.error());
  return ok(std::move(*r));
}

BodyResult analyze_trace(NuvikServer& server, const req::AnalyzeTraceRequest& request) {
  auto id = server.perf().resolve_session_id(request.session_id);
  if (!id) return fail(id.error());
  const std::string focus = request.focus.value_or("overview");
  log()->info("Tool called: analyze_trace session_id={} focus={}", logging::shown(*id), logging::shown(focus));
  auto r = server.perf().analyze_trace(*id, focus);
  if (!r) return fail(r.error());
  return ok(utils::to_pretty(r->to_json()));
}

BodyResult trace_thread_state(NuvikServer& server, const req::TraceThreadStateRequest& request) {
  auto id = server.perf().resolve_session_id(request.session_id);
  if (!id) return fail(id.error());
  log()->info("Tool called: trace_thread_state session_id={} utid={}", logging::shown(*id), request.utid);
  auto r = server.perf().get_thread_state(*id, request.utid, request.start_ts, request.end_ts);
  if (!r) return fail(r.error());
  return ok(std::move(*r));
}

BodyResult get_counter_for_gpu_frames(NuvikServer& server, const req::GetGpuCountersRequest& request) {
  auto id = server.perf().resolve_session_id(request.session_id);
  if (!id) return fail(id.error());
  log()->info("Tool called: get_counter_for_gpu_frames session_id={} frames={}", logging::shown(*id),
              request.start_ts.size());
  auto r = server.perf().get_gpu_counters(*id, request.start_ts, request.end_ts);
  if (!r) return fail(r.error());
  return ok(std::move(*r));
}

BodyResult get_perfetto_context(NuvikServer& server, const req::GetPerfettoContextRequest& request) {
  const std::string shown = request.session_id ? "Some(" + nlohmann::json(*request.session_id).dump() + ")"
                                               : std::string("None");
  log()->info("Tool called: get_perfetto_context session_id={}", logging::shown(shown));
  bool gpu = true;
  // The id is used as given; one that cannot name a trace counts as unknown.
  if (request.session_id && !perf::invalid_trace_name(*request.session_id)) {
    auto has = server.perf().detect_gpu_data(*request.session_id);
    gpu = has ? *has : true;
  }
  return ok(perf::get_perfetto_context_prompt(gpu, false));
}

BodyResult capture_perfetto_trace(NuvikServer& server, const req::CapturePerfettoTraceRequest& request, std::stop_token stop) {
  auto config = capture_config(request, request.duration_ms.value_or(5000));
  if (!config) return fail(config.error());
  log()->info("Tool called: capture_perfetto_trace mode={} duration={}ms", perf::capture_mode_name(config->mode),
              config->duration_ms);
  // A context of this call: adb from the settings as they are now, stopped
  // with the request.
  const auto call_context = core::Context::for_single_call(stop);
  if (auto refused = choose_device(server, config->device, std::move(stop))) return std::move(*refused);
  auto r = server.perf().capture_trace(*call_context, *config);
  if (!r) return fail(r.error());
  nlohmann::json out;
  out["success"] = true;
  out["mode"] = perf::capture_mode_name(config->mode);
  out["mode_description"] = perf::capture_mode_description(config->mode);
  out["trace_path"] = r->trace_path.string();
  out["size_bytes"] = r->size_bytes;
  out["duration_ms"] = r->duration_ms;
  out["app"] = r->app;
  out["session_id"] = r->session_id;
  return ok(utils::to_pretty(out));
}

BodyResult start_perfetto_capture(NuvikServer& server, const req::StartPerfettoCaptureRequest& request, std::stop_token stop) {
  auto config = capture_config(request, 0);
  if (!config) return fail(config.error());
  log()->info("Tool called: start_perfetto_capture mode={}", perf::capture_mode_name(config->mode));
  const auto call_context = core::Context::for_single_call(stop);
  if (auto refused = choose_device(server, config->device, std::move(stop))) return std::move(*refused);
  auto r = server.perf().start_capture(*call_context, *config);
  if (!r) return fail(r.error());
  nlohmann::json out;
  out["success"] = true;
  out["pid"] = r->pid;
  out["mode"] = perf::capture_mode_name(config->mode);
  out["mode_description"] = perf::capture_mode_description(config->mode);
  out["app"] = r->app;
  out["output_name"] = r->output_name;
  return ok(utils::to_pretty(out));
}

BodyResult stop_perfetto_capture(NuvikServer& server, const req::StopPerfettoCaptureRequest& request, std::stop_token stop) {
  log()->info("Tool called: stop_perfetto_capture pid={} output_name={}", request.pid,
              logging::shown(request.output_name));
  std::optional<std::string> device;
  if (auto refused = choose_device(server, device, stop)) return std::move(*refused);
  const auto call_context = core::Context::for_single_call(std::move(stop), std::move(device));
  auto r = server.perf().stop_capture(*call_context, request.pid, request.output_name);
  if (!r) return fail(r.error());
  nlohmann::json out;
  out["success"] = true;
  out["trace_path"] = r->trace_path.string();
  out["size_bytes"] = r->size_bytes;
  out["app"] = r->app;
  out["session_id"] = r->session_id;
  return ok(utils::to_pretty(out));
}

ToolRegistry NuvikServer::tool_router_perf() {
  ToolRegistry r;
  r.add(perf_route<req::GetTracesRequest>("get_traces", true, &get_traces));
  r.add(perf_route<req::HexToDatetimeRequest>("hex_to_datetime", true, &hex_to_datetime));
  r.add(perf_route<req::LoadTraceRequest>("load_trace_for_analysis", true, &load_trace_for_analysis));
  r.add(perf_route<req::RunSqlQueryRequest>("run_sql_query", true, &run_sql_query));
  r.add(perf_route<req::AnalyzeTraceRequest>("analyze_trace", true, &analyze_trace));
  r.add(perf_route<req::TraceThreadStateRequest>("trace_thread_state", true, &trace_thread_state));
  r.add(perf_route<req::GetGpuCountersRequest>("get_counter_for_gpu_frames", true, &get_counter_for_gpu_frames));
  r.add(perf_route<req::GetPerfettoContextRequest>("get_perfetto_context", true, &get_perfetto_context));
  r.add(perf_route<req::CapturePerfettoTraceRequest>("capture_perfetto_trace", false, &capture_perfetto_trace));
  r.add(perf_route<req::StartPerfettoCaptureRequest>("start_perfetto_capture", false, &start_perfetto_capture));
  r.add(perf_route<req::StopPerfettoCaptureRequest>("stop_perfetto_capture", false, &stop_perfetto_capture));
  return r;
}

}  // namespace qlix_lib::mcp::server
