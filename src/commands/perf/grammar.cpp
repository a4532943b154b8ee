// The grammar of the `perf` group and the records built from a parse.
#include <limits>

#include "commands/perf/perf.h"
#include "commands/options.h"
#include "commands/perf/shared.h"

namespace qlix_lib::commands::perf {

namespace {

constexpr const char* kSessionHelp = "Session ID (trace file name)";

// A const string selects the CLI11 overload that takes a description; a non-const one would be
// taken as the variable to fill.
CLI::Option* opt(CLI::App& app, const std::string& name, const std::string& help) {
  const std::string text = help;
  return app.add_option(name, text);
}

// An empty string means accepted; otherwise the parser's own message becomes the usage error.
CLI::Validator format_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto parsed = utils::output::parse_output_format(text);
        return parsed ? std::string() : parsed.error().message();
      },
      "", "output format");
}

// The bounds are 64 bits wide, so a value too large for the 32-bit field is compared before it
// could wrap: 4294967295 passes and 4294967296 is a usage error.
CLI::Validator u32_range(std::uint64_t min = 0) {
  return CLI::Range(min, std::uint64_t{std::numeric_limits<std::uint32_t>::max()});
}

// The `-f,--format` option, stored in `field` as the format it names.
void add_format(CLI::App& sub, std::optional<OutputFormat>& field) {
  // default_str() only changes the help. Without the option `field` stays empty, and the code that
  // runs the command picks the format, as run_query() does with value_or(Plain).
  opt(sub, "-f,--format", "Output format")
      ->type_name("FORMAT")
      ->default_str("plain")
      ->check(format_check())
      ->each([&field](const std::string& text) {
        // The check runs before this callback, so the text is known to parse by now; the `if`
        // merely unwraps the result.
        if (auto parsed = utils::output::parse_output_format(text)) field = *parsed;
      });
}

// Adds subcommand `name` to `parent`, filling a `Cmd` that starts as
// `initial`; returns the subcommand and its `Cmd`.
template <typename Cmd>
std::pair<CLI::App&, Cmd&> add_perf_command(CLI::App& parent, std::string name, std::string about, Cmd initial = {}) {
  // Each command is wrapped in the same PerfCommand variant, so from_matches() can look for one
  // record type whichever subcommand was chosen.
  auto& sub = add_record_command<PerfCommand>(parent, std::move(name), std::move(about),
                                              PerfCommand(std::move(initial)));
  // The reference points inside the subcommand's record, and options are bound to its fields. It
  // survives the reset before each parse because the initial record holds the same alternative, so
  // the variant assigns in place. Storing another alternative in the record would leave those
  // bindings dangling.
  return {sub, std::get<Cmd>(sub.record)};
}

// Shared by `capture` and `start`. Only the timed form has --duration; run_start() does not read
// that field and passes 0.
void declare_capture_options(CLI::App& sub, CaptureArgs& a, bool timed) {
  // The mode has no check here, so a wrong one passes the parse and is reported when the command
  // runs.
  sub.add_option("-m,--mode", a.mode, "Capture mode preset: standard (default), gpu, cpu, lightweight, full, custom")
      ->type_name("MODE")
      ->default_str("standard");
  if (timed) {
    sub.add_option("--duration", a.duration, "Duration of capture in milliseconds")
        ->type_name("DURATION")
        ->default_str("5000")
        ->check(u32_range());
  }
  sub.add_option("--app", a.app, "App package name to trace (auto-detects if not specified)")->type_name("APP");
  sub.add_option("-o,--output", a.output, "Output filename (without extension)")->type_name("OUTPUT");
  add_switch(sub, "--gpu-render-stage", a.gpu_render_stage,
             "Enable GPU render stage tracing (only with --mode custom)");
  // On by default; the command line has no way to switch them off.
  add_switch(sub, "--gpu-metrics", "Enable GPU metrics tracing (only with --mode custom)");
  add_switch(sub, "--cpu-scheduling", "Enable CPU scheduling tracing (only with --mode custom)");
  add_switch(sub, "--xr-runtime", a.xr_runtime, "Enable XR runtime metrics (only with --mode custom)");
  add_switch(sub, "--vulkan-layer", a.vulkan_layer, "Enable Vulkan OS layer tracing (only with --mode custom)");
  add_switch(sub, "--extended-scheduling", a.extended_scheduling,
             "Enable extended scheduling events (only with --mode custom)");
  add_format(sub, a.format);
}

// Each use of the option takes one word, split at the commas, and repeated uses add up:
// `--start-ts 1,2 --start-ts 3` gives 1, 2, 3. Limiting it to one word keeps the list from
// swallowing a session ID that follows it.
void add_list(CLI::App& sub, const char* name, std::vector<std::int64_t>& field, const char* value_name,
              const char* help) {
  const std::string text = help;
  sub.add_option(name, field, text)
      ->type_name(value_name)
      ->delimiter(',')
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void declare_simpleperf(CLI::App& sp) {
  // Without a subcommand there would be no record to run, so `perf simpleperf` alone is already a
  // usage error.
  sp.require_subcommand(1);
  const char* app_help = "App package name to profile (auto-detects foreground app if not specified)";
  struct Sub {
    SimpleperfCommand::Kind kind;
    const char* name;
    const char* about;
    const char* duration_help;
  };
  const Sub subs[] = {
      {SimpleperfCommand::Kind::Classify, "classify",
       "Classify workload as CPU-bound, memory-bound, or I/O-bound using hardware PMU counters",
       "Duration of sampling in seconds"},
      {SimpleperfCommand::Kind::Record, "record", "Record CPU hotspots using hardware cycle sampling",
       "Duration of recording in seconds"},
      {SimpleperfCommand::Kind::KernelOverhead, "kernel-overhead",
       "Measure kernel vs userspace CPU overhead per thread", "Duration of measurement in seconds"},
  };
  for (const Sub& s : subs) {
    SimpleperfCommand initial;
    // The kind is part of the initial record and not something the parse sets, so it is still
    // there after the reset that precedes each parse.
    initial.kind = s.kind;
    auto [sub, c] = add_perf_command(sp, s.name, s.about, initial);
    sub.add_option("--app", c.app, app_help)->type_name("APP");
    // A measurement of no time has nothing to measure (and no rate).
    sub.add_option("--duration", c.duration, s.duration_help)
        ->type_name("DURATION")
        ->default_str("10")
        ->check(u32_range(1));
    // Only recording has a sampling frequency to choose; for the other kinds the field keeps its
    // initial value.
    if (s.kind == SimpleperfCommand::Kind::Record) {
      sub.add_option("--frequency", c.frequency, "Sampling frequency in Hz")
          ->type_name("FREQUENCY")
          ->default_str("4000")
          ->check(u32_range());
    }
    add_format(sub, c.format);
  }
}

}  // namespace

// Each block limits its bindings to one subcommand. The records they refer to belong to the
// subcommands, which `perf_cmd` owns, so the bound fields stay valid as long as `perf_cmd` does.
// CLI11 lists subcommands in the order they are added, so moving a block also changes the help.
void declare(CLI::App& perf_cmd) {
  perf_cmd.require_subcommand(1);

  {
    auto [capture, c] = add_perf_command<CaptureCmd>(perf_cmd, "capture",
                                                     "Capture a timed Perfetto trace from a connected device");
    declare_capture_options(capture, c, true);
  }
  {
    auto [context, c] = add_perf_command<ContextCmd>(perf_cmd, "context", "Get performance analysis context/prompt");
    // Not required: without an ID run_context() skips the GPU detection and prints the full
    // prompt. The empty type name keeps a type label out of the help.
    context.add_option("SESSION_ID", c.session_id, "Optional session ID for trace-specific context")->type_name("");
  }
  {
    auto [gpu, c] = add_perf_command<GpuCountersCmd>(perf_cmd, "gpu-counters",
                                                     "Get GPU counter metrics for frame ranges");
    gpu.add_option("SESSION_ID", c.session_id, kSessionHelp)->type_name("")->required();
    add_list(gpu, "--start-ts", c.start_ts, "START_TS", "Start timestamps in nanoseconds (comma-separated)");
    add_list(gpu, "--end-ts", c.end_ts, "END_TS", "End timestamps in nanoseconds (comma-separated)");
    add_format(gpu, c.format);
  }
  {
    auto [analyze, c] = add_perf_command<AnalyzeTraceCmd>(
        perf_cmd, "analyze-trace", "Perform a complete performance analysis on a Perfetto trace");
    // Left out, the ID stays empty and run_analyze_trace() has it resolved to a stored trace.
    analyze
        .add_option("SESSION_ID", c.session_id,
                    "Session ID (trace file name). If omitted, uses the most recently captured trace")
        ->type_name("");
    analyze.add_option("--focus", c.focus, "Analysis focus area: overview (default), gpu, cpu, frames, threads")
        ->type_name("FOCUS")
        ->default_str("overview");
    add_format(analyze, c.format);
  }
  {
    auto [hex, c] = add_perf_command<HexToDatetimeCmd>(perf_cmd, "hex-to-datetime",
                                                       "Convert a hexadecimal timestamp to datetime");
    hex.add_option("HEX_STR", c.hex_str, "Hexadecimal string representing Unix timestamp")->type_name("")->required();
  }
  {
    auto [load, c] = add_perf_command<LoadCmd>(perf_cmd, "load", "Load a Perfetto trace for analysis");
    load.add_option("SESSION_ID", c.session_id, kSessionHelp)->type_name("")->required();
  }
  {
    auto [open, c] = add_perf_command<OpenCmd>(perf_cmd, "open",
                                               "Open a Perfetto trace in the Perfetto UI (" + perfetto_ui_url() + ")");
    open.add_option("SESSION_ID", c.session_id, kSessionHelp)->type_name("")->required();
  }
  {
    auto [query, c] = add_perf_command<QueryCmd>(perf_cmd, "query", "Run a SQL query on a loaded trace");
    query.add_option("SESSION_ID", c.session_id, kSessionHelp)->type_name("")->required();
    query.add_option("QUERY", c.query, "SQL query to execute")->type_name("")->required();
    add_format(query, c.format);
  }

  // This level is a plain subcommand without a record; the records sit one level below, where
  // chosen_record() finds them by descending.
  declare_simpleperf(*perf_cmd.add_subcommand("simpleperf", "Simpleperf hardware counter profiling"));

  {
    auto [start, c] = add_perf_command<StartCmd>(perf_cmd, "start",
                                                 "Start a background Perfetto capture (manual start/stop)");
    declare_capture_options(start, c, false);
  }
  {
    auto [stop, c] = add_perf_command<StopCmd>(perf_cmd, "stop",
                                               "Stop a background Perfetto capture and pull the trace");
    // Both arguments are required because `perf stop` has no other way to know which capture is
    // meant.
    stop.add_option("PID", c.pid, "PID of the background perfetto process (from 'qlix perf start' output)")
        ->type_name("")
        ->required()
        ->check(u32_range());
    stop.add_option("OUTPUT_NAME", c.output_name, "Output name (from 'qlix perf start' output)")
        ->type_name("")
        ->required();
    add_format(stop, c.format);
  }
  {
    auto [thread, c] = add_perf_command<ThreadStateCmd>(perf_cmd, "thread-state",
                                                        "Get thread state information from a trace");
    thread.add_option("SESSION_ID", c.session_id, kSessionHelp)->type_name("")->required();
    thread.add_option("UTID", c.utid, "Unique thread identifier (utid)")->type_name("")->required()->check(CLI::Number);
    thread.add_option("--start-ts", c.start_ts, "Start time in nanoseconds")->type_name("START_TS")->default_str("0");
    // The end shown is 10^18 ns, or 10^9 seconds, about 31 years, so in practice the range is open
    // unless the user narrows it.
    thread.add_option("--end-ts", c.end_ts, "End time in nanoseconds")
        ->type_name("END_TS")
        ->default_str("1000000000000000000");
    add_format(thread, c.format);
  }
  {
    auto [traces_cmd, c] = add_perf_command<TracesCmd>(perf_cmd, "traces", "List available Perfetto traces");
    // A limit of 0 is refused as a usage error, since it could list nothing.
    traces_cmd.add_option("-l,--limit", c.limit, "Maximum number of traces to list")
        ->type_name("LIMIT")
        ->default_str("10")
        ->check(u32_range(1));
    add_format(traces_cmd, c.format);
  }
}

// Call this after the parse: it reads the record of the subcommand that was chosen.
Expected<PerfCommand, Error> from_matches(const CLI::App& perf_cmd) {
  const PerfCommand* chosen = chosen_record<PerfCommand>(perf_cmd);
  // The grammar already requires a subcommand, so null is met only when the tree was not parsed or
  // holds no matching record.
  if (chosen == nullptr) return unexpected(Error("a subcommand is required"));
  // The thread report is text whatever the format; a JSON reader asking for
  // it is refused rather than handed text.
  if (const auto* thread = std::get_if<ThreadStateCmd>(chosen); thread && thread->format == OutputFormat::Json) {
    return unexpected(Error("'perf thread-state' has no JSON output; leave out --format json"));
  }
  // Returns a copy, so the command can outlive the option tree it was parsed with.
  return *chosen;
}

}  // namespace qlix_lib::commands::perf
