// The grammar of the `perf` group and the records built from a parse.
#include <limits>

#include "commands/perf/perf.h"
#include "commands/options.h"
#include "commands/perf/shared.h"

namespace qlix_lib::commands::perf {

namespace {

constexpr const char* kSessionHelp = "Session ID (trace file name)";

CLI::Option* opt(CLI::App& app, const std::string& name, const std::string& help) {
  const std::string text = help;
  return app.add_option(name, text);
}

CLI::Validator format_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto parsed = utils::output::parse_output_format(text);
        return parsed ? std::string() : parsed.error().message();
      },
      "", "output format");
}

CLI::Validator u32_range(std::uint64_t min = 0) {
  return CLI::Range(min, std::uint64_t{std::numeric_limits<std::uint32_t>::max()});
}

void add_format(CLI::App& sub) {
  opt(sub, "-f,--format", "Output format")->type_name("FORMAT")->default_str("plain")->check(format_check());
}

OutputFormat format_of(const CLI::App& sub) {
  const CLI::Option* o = sub.get_option_no_throw("--format");
  if (o == nullptr || o->count() == 0) return OutputFormat::Plain;
  auto parsed = utils::output::parse_output_format(o->as<std::string>());
  return parsed ? *parsed : OutputFormat::Plain;
}

template <typename T>
T number_of(const CLI::App& sub, const char* name, T fallback) {
  const CLI::Option* o = sub.get_option_no_throw(name);
  if (o == nullptr || o->count() == 0) return fallback;
  return o->as<T>();
}

bool flag_of(const CLI::App& sub, const char* name) {
  const CLI::Option* o = sub.get_option_no_throw(name);
  return o != nullptr && o->count() > 0;
}

std::vector<std::int64_t> list_of(const CLI::App& sub, const char* name) {
  const CLI::Option* o = sub.get_option_no_throw(name);
  if (o == nullptr || o->count() == 0) return {};
  return o->as<std::vector<std::int64_t>>();
}

void declare_capture_options(CLI::App& sub, bool timed) {
  opt(sub, "-m,--mode", "Capture mode preset: standard (default), gpu, cpu, lightweight, full, custom")
      ->type_name("MODE")
      ->default_str("standard");
  if (timed) {
    opt(sub, "--duration", "Duration of capture in milliseconds")
        ->type_name("DURATION")
        ->default_str("5000")
        ->check(u32_range());
  }
  opt(sub, "--app", "App package name to trace (auto-detects if not specified)")->type_name("APP");
  opt(sub, "-o,--output", "Output filename (without extension)")->type_name("OUTPUT");
  add_switch(sub, "--gpu-render-stage", "Enable GPU render stage tracing (only with --mode custom)");
  add_switch(sub, "--gpu-metrics", "Enable GPU metrics tracing (only with --mode custom)");
  add_switch(sub, "--cpu-scheduling", "Enable CPU scheduling tracing (only with --mode custom)");
  add_switch(sub, "--xr-runtime", "Enable XR runtime metrics (only with --mode custom)");
  add_switch(sub, "--vulkan-layer", "Enable Vulkan OS layer tracing (only with --mode custom)");
  add_switch(sub, "--extended-scheduling", "Enable extended scheduling events (only with --mode custom)");
  add_format(sub);
}

CaptureArgs capture_args_of(const CLI::App& sub) {
  CaptureArgs a;
  a.mode = text_of(sub, "--mode").value_or("standard");
  a.duration = number_of<std::uint32_t>(sub, "--duration", 5000);
  a.app = text_of(sub, "--app");
  a.output = text_of(sub, "--output");
  a.gpu_render_stage = flag_of(sub, "--gpu-render-stage");
  // On by default; the command line has no way to switch them off.
  a.gpu_metrics = true;
  a.cpu_scheduling = true;
  a.xr_runtime = flag_of(sub, "--xr-runtime");
  a.vulkan_layer = flag_of(sub, "--vulkan-layer");
  a.extended_scheduling = flag_of(sub, "--extended-scheduling");
  a.format = format_of(sub);
  return a;
}

void add_list(CLI::App& sub, const char* name, const char* value_name, const char* help) {
  opt(sub, name, help)
      ->type_name(value_name)
      ->delimiter(',')
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void declare_simpleperf(CLI::App& sp) {
  sp.require_subcommand(1);
  const char* app_help = "App package name to profile (auto-detects foreground app if not specified)";
  struct Sub {
    const char* name;
    const char* about;
    const char* duration_help;
  };
  const Sub subs[] = {
      {"classify", "Classify workload as CPU-bound, memory-bound, or I/O-bound using hardware PMU counters",
       "Duration of sampling in seconds"},
      {"record", "Record CPU hotspots using hardware cycle sampling", "Duration of recording in seconds"},
      {"kernel-overhead", "Measure kernel vs userspace CPU overhead per thread", "Duration of measurement in seconds"},
  };
  for (const Sub& s : subs) {
    CLI::App* sub = sp.add_subcommand(std::string(s.name), std::string(s.about));
    opt(*sub, "--app", app_help)->type_name("APP");
    // A measurement of no time has nothing to measure (and no rate).
    opt(*sub, "--duration", s.duration_help)->type_name("DURATION")->default_str("10")->check(u32_range(1));
    if (std::string_view(s.name) == "record") {
      opt(*sub, "--frequency", "Sampling frequency in Hz")
          ->type_name("FREQUENCY")
          ->default_str("4000")
          ->check(u32_range());
    }
    add_format(*sub);
  }
}

SimpleperfCommand simpleperf_of(const CLI::App& sub) {
  SimpleperfCommand c;
  const std::string& name = sub.get_name();
  c.kind = name == "record"            ? SimpleperfCommand::Kind::Record
           : name == "kernel-overhead" ? SimpleperfCommand::Kind::KernelOverhead
                                       : SimpleperfCommand::Kind::Classify;
  c.app = text_of(sub, "--app");
  c.duration = number_of<std::uint32_t>(sub, "--duration", 10);
  c.frequency = number_of<std::uint32_t>(sub, "--frequency", 4000);
  c.format = format_of(sub);
  return c;
}

}  // namespace

void declare(CLI::App& perf_cmd) {
  perf_cmd.require_subcommand(1);

  CLI::App* capture = perf_cmd.add_subcommand("capture", "Capture a timed Perfetto trace from a connected device");
  declare_capture_options(*capture, true);

  CLI::App* context = perf_cmd.add_subcommand("context", "Get performance analysis context/prompt");
  opt(*context, "SESSION_ID", "Optional session ID for trace-specific context");

  CLI::App* gpu = perf_cmd.add_subcommand("gpu-counters", "Get GPU counter metrics for frame ranges");
  opt(*gpu, "SESSION_ID", kSessionHelp)->required();
  add_list(*gpu, "--start-ts", "START_TS", "Start timestamps in nanoseconds (comma-separated)");
  add_list(*gpu, "--end-ts", "END_TS", "End timestamps in nanoseconds (comma-separated)");
  add_format(*gpu);

  CLI::App* analyze =
      perf_cmd.add_subcommand("analyze-trace", "Perform a complete performance analysis on a Perfetto trace");
  opt(*analyze, "SESSION_ID",
                      "Session ID (trace file name). If omitted, uses the most recently captured trace");
  opt(*analyze, "--focus", "Analysis focus area: overview (default), gpu, cpu, frames, threads")
      ->type_name("FOCUS")
      ->default_str("overview");
  add_format(*analyze);

  CLI::App* hex = perf_cmd.add_subcommand("hex-to-datetime", "Convert a hexadecimal timestamp to datetime");
  opt(*hex, "HEX_STR", "Hexadecimal string representing Unix timestamp")->required();

  CLI::App* load = perf_cmd.add_subcommand("load", "Load a Perfetto trace for analysis");
  opt(*load, "SESSION_ID", kSessionHelp)->required();

  CLI::App* open =
      perf_cmd.add_subcommand("open", "Open a Perfetto trace in the Perfetto UI (" + perfetto_ui_url() + ")");
  opt(*open, "SESSION_ID", kSessionHelp)->required();

  CLI::App* query = perf_cmd.add_subcommand("query", "Run a SQL query on a loaded trace");
  opt(*query, "SESSION_ID", kSessionHelp)->required();
  opt(*query, "QUERY", "SQL query to execute")->required();
  add_format(*query);

  declare_simpleperf(*perf_cmd.add_subcommand("simpleperf", "Simpleperf hardware counter profiling"));

  CLI::App* start = perf_cmd.add_subcommand("start", "Start a background Perfetto capture (manual start/stop)");
  declare_capture_options(*start, false);

  CLI::App* stop = perf_cmd.add_subcommand("stop", "Stop a background Perfetto capture and pull the trace");
  opt(*stop, "PID", "PID of the background perfetto process (from 'qlix perf start' output)")
      ->required()
      ->check(u32_range());
  opt(*stop, "OUTPUT_NAME", "Output name (from 'qlix perf start' output)")->required();
  add_format(*stop);

  CLI::App* thread = perf_cmd.add_subcommand("thread-state", "Get thread state information from a trace");
  opt(*thread, "SESSION_ID", kSessionHelp)->required();
  opt(*thread, "UTID", "Unique thread identifier (utid)")->required()->check(CLI::Number);
  opt(*thread, "--start-ts", "Start time in nanoseconds")->type_name("START_TS")->default_str("0");
  opt(*thread, "--end-ts", "End time in nanoseconds")
      ->type_name("END_TS")
      ->default_str("1000000000000000000");
  add_format(*thread);

  CLI::App* traces_cmd = perf_cmd.add_subcommand("traces", "List available Perfetto traces");
  opt(*traces_cmd, "-l,--limit", "Maximum number of traces to list")
      ->type_name("LIMIT")
      ->default_str("10")
      ->check(CLI::NonNegativeNumber);
  add_format(*traces_cmd);
}

Expected<PerfCommand, Error> from_matches(const CLI::App& perf_cmd) {
  for (const CLI::App* sub : perf_cmd.get_subcommands()) {
    const std::string& name = sub->get_name();
    try {
      if (name == "capture") return PerfCommand(CaptureCmd{capture_args_of(*sub)});
      if (name == "start") return PerfCommand(StartCmd{capture_args_of(*sub)});
      if (name == "context") return PerfCommand(ContextCmd{text_of(*sub, "SESSION_ID")});
      if (name == "gpu-counters") {
        return PerfCommand(GpuCountersCmd{*text_of(*sub, "SESSION_ID"), list_of(*sub, "--start-ts"),
                                          list_of(*sub, "--end-ts"), format_of(*sub)});
      }
      if (name == "analyze-trace") {
        return PerfCommand(AnalyzeTraceCmd{text_of(*sub, "SESSION_ID"),
                                           text_of(*sub, "--focus").value_or("overview"), format_of(*sub)});
      }
      if (name == "hex-to-datetime") return PerfCommand(HexToDatetimeCmd{*text_of(*sub, "HEX_STR")});
      if (name == "load") return PerfCommand(LoadCmd{*text_of(*sub, "SESSION_ID")});
      if (name == "open") return PerfCommand(OpenCmd{*text_of(*sub, "SESSION_ID")});
      if (name == "query") {
        return PerfCommand(QueryCmd{*text_of(*sub, "SESSION_ID"), *text_of(*sub, "QUERY"), format_of(*sub)});
      }
      if (name == "simpleperf") {
        for (const CLI::App* s : sub->get_subcommands()) return PerfCommand(simpleperf_of(*s));
        return unexpected(Error("a subcommand is required"));
      }
      if (name == "stop") {
        return PerfCommand(StopCmd{number_of<std::uint32_t>(*sub, "PID", 0), *text_of(*sub, "OUTPUT_NAME"),
                                   format_of(*sub)});
      }
      if (name == "thread-state") {
        ThreadStateCmd c;
        c.session_id = *text_of(*sub, "SESSION_ID");
        c.utid = number_of<std::int64_t>(*sub, "UTID", 0);
        c.start_ts = number_of<std::int64_t>(*sub, "--start-ts", 0);
        c.end_ts = number_of<std::int64_t>(*sub, "--end-ts", c.end_ts);
        c.format = format_of(*sub);
        return PerfCommand(c);
      }
      if (name == "traces") {
        return PerfCommand(TracesCmd{number_of<std::size_t>(*sub, "--limit", 10), format_of(*sub)});
      }
    } catch (const CLI::Error& e) {
      // A value of the wrong type (the parser's own checks let it through).
      return unexpected(Error(std::string(e.what())));
    }
  }
  return unexpected(Error("a subcommand is required"));
}

}  // namespace qlix_lib::commands::perf
