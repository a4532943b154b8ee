// `perf capture` (timed), `perf start` (background) and `perf stop`.
#include <ostream>

#include "commands/perf/commands.h"
#include "commands/perf/shared.h"
#include "core/context.h"
#include "core/perf/capture_mode.h"

namespace qlix_lib::commands::perf {

namespace {

using core::perf::CaptureConfig;
using core::perf::CaptureMode;

// Shared by the timed and the background capture, whose commands both carry CaptureArgs. The
// tracing flags are copied whatever the mode; according to the option help they count only with
// the custom mode.
CaptureConfig config_of(const CaptureArgs& a, CaptureMode mode, std::uint32_t duration_ms,
                        const std::optional<std::string>& device) {
  CaptureConfig c;
  c.device = device;
  c.app = a.app;
  c.output_name = a.output;
  c.duration_ms = duration_ms;
  c.gpu_render_stage = a.gpu_render_stage;
  c.gpu_metrics = a.gpu_metrics;
  c.cpu_scheduling = a.cpu_scheduling;
  c.xr_runtime = a.xr_runtime;
  c.vulkan_layer = a.vulkan_layer;
  c.extended_scheduling = a.extended_scheduling;
  c.mode = mode;
  return c;
}

// The option is declared as free text, so this is where an unknown mode is turned down, with the
// message from the core library.
Expected<CaptureMode, Error> parse_mode(const std::string& text) {
  auto mode = core::perf::capture_mode_from_str_opt(text);
  if (!mode) return unexpected(Error(core::perf::unknown_capture_mode_message(text)));
  return *mode;
}

// Where the progress lines go: beside a JSON result they go to standard
// error, so standard output is the JSON document alone.
std::ostream& progress(const std::optional<OutputFormat>& format, core::Context& context) {
  // An absent format compares unequal to Json, so without --format the progress lines go to
  // standard output.
  return format == OutputFormat::Json ? context.err() : context.out();
}

void print_target(const CaptureArgs& a, CaptureMode mode, std::ostream& out) {
  out << "  Mode: " << core::perf::capture_mode_description(mode) << "\n";
  if (a.app) {
    out << "  Target app: " << *a.app << "\n";
  } else {
    out << "  Auto-detecting running app...\n";
  }
  // Flushed because the capture call that follows may take as long as the trace itself, and the
  // user should see the target before then.
  out << std::flush;
}

}  // namespace

Expected<void, Error> run_capture(const CaptureCmd& cmd, core::Context& context,
                                  const core::perf::PerfOperations& ops) {
  std::ostream& out = context.out();
  // Parsed before anything is printed or started, so a mistyped mode leaves both the output and
  // the device untouched.
  auto mode = parse_mode(cmd.mode);
  if (!mode) return unexpected(mode.error());
  const std::string_view name = core::perf::capture_mode_name(*mode);
  progress(cmd.format, context) << "Starting Perfetto capture (mode: " << name << ") for " << cmd.duration << "ms...\n";
  print_target(cmd, *mode, progress(cmd.format, context));
  auto r = ops.capture_trace(context, config_of(cmd, *mode, cmd.duration, context.device()));
  if (!r) return unexpected(from_perf_error(r.error()));
  // The JSON branch returns before the text report, which leaves the document as the only thing on
  // standard output.
  if (cmd.format == OutputFormat::Json) {
    print_pretty(out, r->to_json());
    return {};
  }
  out << "\nPerfetto trace captured successfully!\n"
      << "  Mode: " << name << "\n"
      << "  Path: " << r->trace_path.string() << "\n"
      << "  Size: " << r->size_bytes << " bytes\n"
      << "  Duration: " << r->duration_ms << "ms\n"
      << "  App: " << r->app << "\n"
      << "  Session ID: " << r->session_id << "\n\n"
      << "To analyze this trace, run:\n"
      << "  qlix perf load " << r->session_id << "\n";
  return {};
}

Expected<void, Error> run_start(const StartCmd& cmd, core::Context& context, const core::perf::PerfOperations& ops) {
  std::ostream& out = context.out();
  auto mode = parse_mode(cmd.mode);
  if (!mode) return unexpected(mode.error());
  progress(cmd.format, context) << "Starting background Perfetto capture (mode: "
                                << core::perf::capture_mode_name(*mode) << ")...\n";
  print_target(cmd, *mode, progress(cmd.format, context));
  // The duration is 0 because a background capture has no set length: it runs until `perf stop`,
  // and the start command declares no --duration.
  auto r = ops.start_capture(context, config_of(cmd, *mode, 0, context.device()));
  if (!r) return unexpected(from_perf_error(r.error()));
  if (cmd.format == OutputFormat::Json) {
    print_pretty(out, r->to_json());
    return {};
  }
  // The PID and output name printed here are the two arguments run_stop() takes, so the closing
  // hint can be pasted as it stands. Changing what `perf stop` accepts means changing this text
  // too.
  out << "\nPerfetto capture started in background!\n"
      << "  PID: " << r->pid << "\n"
      << "  Mode: " << r->mode << "\n"
      << "  App: " << r->app << "\n"
      << "  Output name: " << r->output_name << "\n\n"
      << "To stop the capture and pull the trace, run:\n"
      << "  qlix perf stop " << r->pid << " " << r->output_name << "\n";
  return {};
}

Expected<void, Error> run_stop(const StopCmd& cmd, core::Context& context, const core::perf::PerfOperations& ops) {
  std::ostream& out = context.out();
  progress(cmd.format, context) << "Stopping Perfetto capture (PID " << cmd.pid << ")...\n" << std::flush;
  // Nothing is remembered between the two commands here: the capture is identified solely by the
  // PID and name that the user passes back.
  auto r = ops.stop_capture(context, cmd.pid, cmd.output_name);
  if (!r) return unexpected(from_perf_error(r.error()));
  if (cmd.format == OutputFormat::Json) {
    print_pretty(out, r->to_json());
    return {};
  }
  out << "\nPerfetto trace captured successfully!\n"
      << "  Path: " << r->trace_path.string() << "\n"
      << "  Size: " << r->size_bytes << " bytes\n"
      << "  App: " << r->app << "\n"
      << "  Session ID: " << r->session_id << "\n";
  // The trace can be stored under another ID than the one asked for. If "run1" is already taken,
  // the new trace gets a different ID, the older one is kept, and this note tells the user which
  // is which.
  if (r->session_id != cmd.output_name) {
    out << "  (a trace named " << cmd.output_name << " is already stored and was kept; this one is "
        << r->session_id << ")\n";
  }
  // The hint uses the ID from the result and not the requested name; after a name clash the
  // requested name would load the older trace.
  out << "\n"
      << "To analyze this trace, run:\n"
      << "  qlix perf load " << r->session_id << "\n";
  return {};
}

}  // namespace qlix_lib::commands::perf
