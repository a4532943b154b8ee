/*
 * Turns a capture mode and a package name into a Perfetto trace config in protobuf text format,
 * and maps modes to and from the names a user types. The config is built by reducing the mode to a
 * set of on/off switches, then appending blocks to one string in a fixed order: buffers, kernel
 * events, track-event categories, optional duration. Nothing is kept between calls. The preset
 * table, the GPU profiler check, the descriptions and the error text each spell out the modes
 * separately, so a change to one mode has to be carried through them by hand.
 */
#include "core/perf/capture_mode.h"

#include <array>
#include <vector>

namespace qlix_lib::core::perf {

namespace {

// Unicode lower-casing restricted to what can change the match: every
// accepted name is ASCII, and no non-ASCII character lower-cases to ASCII
// except U+212A KELVIN SIGN (to "k") and U+0130 (to "i" plus a combining
// dot, which then fails to match anyway). "k" occurs in no accepted name, so
// ASCII lower-casing with non-ASCII bytes left alone gives the same answer.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The switches are filled by position in switches_of. As all six are bool, reordering the fields
// would still compile but would silently change what each preset captures.
struct Switches {
  bool cpu_scheduling, extended_scheduling, xr_runtime, gpu_metrics, gpu_render_stage, vulkan_layer;
};

// A preset ignores the individual flags in the config: Cpu gives the two scheduling switches and
// nothing else, even if gpu_metrics is set. Only Custom leaves the switch and copies the flags.
Switches switches_of(const CaptureConfig& c) {
  switch (c.mode) {
    case CaptureMode::Standard: return {true, false, true, true, false, false};
    case CaptureMode::Gpu: return {true, false, false, true, true, true};
    case CaptureMode::Cpu: return {true, true, false, false, false, false};
    case CaptureMode::Lightweight: return {false, false, false, false, false, false};
    case CaptureMode::Full: return {true, true, true, true, true, true};
    case CaptureMode::Custom: break;
  }
  return {c.cpu_scheduling, c.extended_scheduling, c.xr_runtime, c.gpu_metrics, c.gpu_render_stage, c.vulkan_layer};
}

// Puts a backslash before each backslash and double quote, so the value can sit inside a quoted
// string without ending it early: a"b becomes a\"b.
std::string escape_text(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Newlines go between entries and not after the last, so the caller adds the closing one. An empty
// list gives an empty string. Values are written unescaped, which suits the fixed literals passed
// here.
std::string lines(const char* key, const std::vector<const char*>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += "\n";
    out += "      ";
    out += key;
    out += ": \"";
    out += values[i];
    out += "\"";
  }
  return out;
}

// Perfetto numbers buffers from 0 in the order they are declared, and the target_buffer values
// rely on it: 0 (4 MiB) takes process stats, 1 (42 MiB) kernel events, 2 (256 MiB) track events.
// Reordering these entries would redirect the data. DISCARD keeps the earliest data and drops new
// data once a buffer is full.
constexpr const char* kBlockA =
    "buffers {\n"
    "  size_kb: 4096\n"
    "  fill_policy: DISCARD\n"
    "}\n"
    "buffers {\n"
    "  size_kb: 43008\n"
    "  fill_policy: DISCARD\n"
    "}\n"
    "buffers {\n"
    "  size_kb: 262144\n"
    "  fill_policy: DISCARD\n"
    "}\n"
    "data_sources {\n"
    "  config {\n"
    "    name: \"linux.process_stats\"\n"
    "    target_buffer: 0\n"
    "    process_stats_config {\n"
    "      scan_all_processes_on_start: true\n"
    "    }\n"
    "  }\n"
    "}\n";

}  // namespace

// Aliases collapse to one mode, so "Light" parses as Lightweight and capture_mode_name then gives
// "lightweight". Matching is exact apart from case: " gpu" with a leading space yields nullopt.
std::optional<CaptureMode> capture_mode_from_str_opt(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "standard" || t == "default") return CaptureMode::Standard;
  if (t == "gpu") return CaptureMode::Gpu;
  if (t == "cpu") return CaptureMode::Cpu;
  if (t == "lightweight" || t == "light" || t == "minimal") return CaptureMode::Lightweight;
  if (t == "full") return CaptureMode::Full;
  if (t == "custom") return CaptureMode::Custom;
  return std::nullopt;
}

std::string_view capture_mode_name(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Standard: return "standard";
    case CaptureMode::Gpu: return "gpu";
    case CaptureMode::Cpu: return "cpu";
    case CaptureMode::Lightweight: return "lightweight";
    case CaptureMode::Full: return "full";
    case CaptureMode::Custom: return "custom";
  }
  // Reached only when the value is none of the listed enumerators, for instance after a cast from
  // an integer.
  return "standard";
}

std::string_view capture_mode_description(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Standard:
      return "General performance analysis: CPU scheduling, app markers, GPU perf counters, XR runtime. Identifies "
             "CPU vs GPU bottlenecks and frame drops.";
    case CaptureMode::Gpu:
      return "GPU pipeline debugging: render stage tracing, Vulkan layer, GPU perf counters. Per-render-pass GPU "
             "timing and shader utilization.";
    case CaptureMode::Cpu:
      return "CPU thread analysis: extended scheduling events (wakeup, waking, process exit), app markers. No GPU "
             "overhead.";
    case CaptureMode::Lightweight:
      return "Minimal overhead: app markers and process stats only. Smallest traces, ideal for automated regression "
             "captures.";
    case CaptureMode::Full:
      return "Full capture: all data sources enabled (extended scheduling, GPU counters, render stages, Vulkan, XR "
             "runtime). Largest traces.";
    case CaptureMode::Custom: return "Custom: individual toggle flags control which data sources are captured.";
  }
  return "";
}

// Lists the canonical names only; the aliases "default", "light" and "minimal" are accepted as
// well.
std::string unknown_capture_mode_message(std::string_view text) {
  return "Unknown capture mode '" + std::string(text) + "'. Valid modes: standard, gpu, cpu, lightweight, full, custom";
}

// Must agree with switches_of: true exactly where gpu_metrics or gpu_render_stage ends up on. In
// Custom, vulkan_layer alone does not count.
bool wants_gpu_profiler(const CaptureConfig& config) {
  switch (config.mode) {
    case CaptureMode::Standard:
    case CaptureMode::Gpu:
    case CaptureMode::Full: return true;
    case CaptureMode::Custom: return config.gpu_render_stage || config.gpu_metrics;
    case CaptureMode::Cpu:
    case CaptureMode::Lightweight: return false;
  }
  return false;
}

// A duration_ms of 0 leaves the field out, so the config itself sets no time limit on the trace.
std::string generate_perfetto_config(const CaptureConfig& config, std::string_view package) {
  const Switches s = switches_of(config);
  const std::string app = escape_text(package);
  std::string out = kBlockA;

  // Block B: the kernel trace source.
  if (!s.cpu_scheduling) {
    // Even without scheduling data, ftrace/print stays on because atrace markers from the app
    // arrive through that event.
    out +=
        "data_sources {\n"
        "  config {\n"
        "    name: \"linux.ftrace\"\n"
        "    target_buffer: 1\n"
        "    ftrace_config {\n"
        "      ftrace_events: \"ftrace/print\"\n"
        "      atrace_apps: \"" +
        app +
        "\"\n"
        "      buffer_size_kb: 4096\n"
        "      drain_period_ms: 10\n"
        "    }\n"
        "  }\n"
        "}\n";
  } else {
    std::vector<const char*> events = {"sched/sched_switch", "power/suspend_resume", "task/task_newtask",
                                       "task/task_rename", "ftrace/print"};
    // Read only in this branch, so in Custom mode extended_scheduling has no effect unless
    // cpu_scheduling is on too.
    if (s.extended_scheduling) {
      for (const char* e : {"sched/sched_wakeup", "sched/sched_wakeup_new", "sched/sched_waking",
                            "sched/sched_process_exit", "sched/sched_process_free"}) {
        events.push_back(e);
      }
    }
    out +=
        "data_sources {\n"
        "  config {\n"
        "    name: \"linux.ftrace\"\n"
        "    target_buffer: 1\n"
        "    ftrace_config {\n" +
        lines("ftrace_events", events) +
        "\n"
        "      atrace_apps: \"" +
        app +
        "\"\n"
        "      buffer_size_kb: 8192\n"
        "      drain_period_ms: 10\n"
        "      compact_sched {\n"
        "        enabled: true\n"
        "      }\n"
        "    }\n"
        "  }\n"
        "}\n";
  }

  // Block C: the track-event categories.
  std::vector<const char*> disabled = {"gpu_profiling_service_low_frequency"};
  std::vector<const char*> enabled;
  // When the switch is off, xr_runtime_markers is not named at all; the "*" entry written below
  // already covers it. The same goes for vulkan_os_layer.
  if (s.xr_runtime) {
    enabled.insert(enabled.end(), {"xr_runtime_server", "xr_runtime_client", "xr_runtime_markers"});
  } else {
    disabled.insert(disabled.end(), {"xr_runtime_server", "xr_runtime_client"});
  }
  (s.gpu_metrics ? enabled : disabled).push_back("gpu_profiling_service");
  (s.gpu_render_stage ? enabled : disabled).push_back("gpu_renderstage");
  if (s.vulkan_layer) enabled.push_back("vulkan_os_layer");
  disabled.push_back("gpu_surface_workload");
  // The "*" turns off each category not enabled by name. Standard enables the three xr_runtime
  // categories and gpu_profiling_service, and lists gpu_renderstage as disabled. In Cpu and
  // Lightweight the enabled list is empty, which leaves just a blank line that the text format
  // ignores.
  out +=
      "data_sources {\n"
      "  config {\n"
      "    name: \"track_event\"\n"
      "    target_buffer: 2\n"
      "    track_event_config {\n"
      "      disabled_categories: \"*\"\n" +
      lines("disabled_categories", disabled) + "\n" + lines("enabled_categories", enabled) +
      "\n"
      "    }\n"
      "  }\n"
      "}\n";

  // Block D.
  if (config.duration_ms != 0) out += "duration_ms: " + std::to_string(config.duration_ms) + "\n";
  return out;
}

}  // namespace qlix_lib::core::perf
