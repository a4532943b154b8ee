// The `perf` command group: capture on the headset (capture, start, stop),
// the local trace store (traces, hex-to-datetime), the analyses of stored
// traces (load, query, thread-state, gpu-counters, analyze-trace, context),
// the one-shot trace viewer server (open) and CPU profiling (simpleperf).
//
// Every invocation builds its own performance facade, so nothing loaded by
// one command survives into the next. The group takes its output format
// from each subcommand's own `-f`/`--format` option; without it, JSON when
// the program-wide options ask for JSON (`--json`), else plain. Results go
// to `out`; the few notes the commands print on the side go to `err`, and
// in JSON every progress line does, so the output is one JSON document.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::perf {

using utils::output::OutputFormat;

// The options shared by `capture` (timed) and `start` (background).
struct CaptureArgs {
  std::string mode = "standard";
  std::uint32_t duration = 5000;  // capture only
  std::optional<std::string> app;
  std::optional<std::string> output;
  bool gpu_render_stage = false;
  bool gpu_metrics = true;
  bool cpu_scheduling = true;
  bool xr_runtime = false;
  bool vulkan_layer = false;
  bool extended_scheduling = false;
  std::optional<OutputFormat> format;  // -f/--format; absent when not given
};

struct CaptureCmd : CaptureArgs {};
struct StartCmd : CaptureArgs {};
struct ContextCmd {
  std::optional<std::string> session_id;
};
struct GpuCountersCmd {
  std::string session_id;
  std::vector<std::int64_t> start_ts;
  std::vector<std::int64_t> end_ts;
  std::optional<OutputFormat> format;  // -f/--format; absent when not given
};
struct AnalyzeTraceCmd {
  std::optional<std::string> session_id;
  std::string focus = "overview";
  std::optional<OutputFormat> format;  // -f/--format; absent when not given
};
struct HexToDatetimeCmd {
  std::string hex_str;
};
struct LoadCmd {
  std::string session_id;
};
struct OpenCmd {
  std::string session_id;
};
struct QueryCmd {
  std::string session_id;
  std::string query;
  std::optional<OutputFormat> format;  // -f/--format; absent when not given
};

// The three profiling measurements.
struct SimpleperfCommand {
  enum class Kind { Classify, Record, KernelOverhead };
  Kind kind = Kind::Classify;
  std::optional<std::string> app;
  std::uint32_t duration = 10;     // seconds, at least 1
  std::uint32_t frequency = 4000;  // record only, Hz
  std::optional<OutputFormat> format;  // -f/--format; absent when not given
};

struct StopCmd {
  std::uint32_t pid = 0;
  std::string output_name;
  std::optional<OutputFormat> format;  // -f/--format; absent when not given
};
struct ThreadStateCmd {
  std::string session_id;
  std::int64_t utid = 0;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 1'000'000'000'000'000'000;
  std::optional<OutputFormat> format;  // -f/--format; absent when not given
};
struct TracesCmd {
  std::size_t limit = 10;
  std::optional<OutputFormat> format;  // -f/--format; absent when not given
};

// The thirteen subcommands, in help and dispatch order.
using PerfCommand = std::variant<CaptureCmd, ContextCmd, GpuCountersCmd, AnalyzeTraceCmd, HexToDatetimeCmd, LoadCmd,
                                 OpenCmd, QueryCmd, SimpleperfCommand, StartCmd, StopCmd, ThreadStateCmd, TracesCmd>;

// Adds the subcommands and their options to the `perf` command.
void declare(CLI::App& perf_cmd);
// The parsed subcommand of a matched `perf` command.
[[nodiscard]] Expected<PerfCommand, Error> from_matches(const CLI::App& perf_cmd);

// Runs one subcommand on a fresh performance facade and prints its result
// to the context's streams. The context's device is the global --device
// choice (none: the only headset attached); its stop ends the waits.
[[nodiscard]] Expected<void, Error> execute(const PerfCommand& command, core::Context& context);

// The body of `simpleperf`: on the context's device, with its settings.
[[nodiscard]] Expected<void, Error> execute_simpleperf(const SimpleperfCommand& command, core::Context& context);

// The bodies of `traces` and `hex-to-datetime`.
[[nodiscard]] Expected<void, Error> traces(std::size_t limit, OutputFormat format, std::ostream& out);
[[nodiscard]] Expected<void, Error> hex_to_datetime(const std::string& hex_str, std::ostream& out);

// Decimal digits with "," between groups of three, counted from the right
// (1000000000000 gives "1,000,000,000,000").
std::string format_count(std::uint64_t count);
// `text` when its length in bytes is at most `max`; else its first max - 3
// characters (none when max < 3) followed by "...".
std::string truncate_str(std::string_view text, std::size_t max);

// The viewer server.
//
// The response bytes: "HTTP/1.1 {status}\r\n", each header as
// "{name}: {value}\r\n", an empty line, then the body.
std::string build_http_response(std::string_view status,
                                const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
// Starts the desktop's opener with `url` and waits for the opener itself
// (not for the browser it starts). "Failed to open browser" with the cause.
[[nodiscard]] Expected<void, Error> open_browser_url(const std::string& url);

// Where the viewer listens: 127.0.0.1 and port 9001, or the port in
// QLIX_PERF_VIEWER_PORT (tests run several servers at once).
std::uint16_t viewer_port();
// The web UI's address (endpoint PERFETTO_UI) and its origin.
std::string perfetto_ui_url();
std::string perfetto_ui_origin();

// Serves the stored trace of `session_id` once to the web UI opened in the
// browser. Only a request for the link's random path gets the trace; any
// other request gets a 404 and the server keeps waiting. Ends when the trace
// has been sent; a send cut short is an error. A stop requested while it
// waits ends it ("Interrupted") with the port released.
[[nodiscard]] Expected<void, Error> open_in_perfetto_ui(const std::string& session_id, std::ostream& out,
                                                        std::ostream& err, std::stop_token stop = {});

}  // namespace qlix_lib::commands::perf
