// Capture presets and the trace configuration text sent to the headset's
// `perfetto` (protobuf text format, read with --txt). Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlix_lib::core::perf {

enum class CaptureMode : std::uint8_t { Standard, Gpu, Cpu, Lightweight, Full, Custom };

// Lower-cases `text` (no trimming) and matches the accepted names:
// standard/default, gpu, cpu, lightweight/light/minimal, full, custom.
std::optional<CaptureMode> capture_mode_from_str_opt(std::string_view text);
// "standard", "gpu", ...
std::string_view capture_mode_name(CaptureMode mode);
// The one-sentence description printed before a capture.
std::string_view capture_mode_description(CaptureMode mode);
// "Unknown capture mode '{text}'. Valid modes: ..." for a text that names no mode.
std::string unknown_capture_mode_message(std::string_view text);

// The options of one capture.
struct CaptureConfig {
  std::optional<std::string> app;          // requested package (the capture resolves the final one)
  std::optional<std::string> output_name;  // requested session id
  std::uint32_t duration_ms = 0;           // 0: no duration in the configuration
  bool gpu_render_stage = false;           // the six switches, honoured only for Custom
  bool gpu_metrics = false;
  bool cpu_scheduling = false;
  bool xr_runtime = false;
  bool vulkan_layer = false;
  bool extended_scheduling = false;
  CaptureMode mode = CaptureMode::Standard;
  std::optional<std::string> device;  // the headset's serial; none: the only one attached
};

// The complete trace configuration for `config`, tracing `package` (already
// resolved; a backslash or double quote in it is escaped). Cannot fail.
std::string generate_perfetto_config(const CaptureConfig& config, std::string_view package);

// True when the preset (or, for Custom, its flags) asks for GPU data, so the
// headset's GPU profiler is switched on first.
bool wants_gpu_profiler(const CaptureConfig& config);

}  // namespace qlix_lib::core::perf
