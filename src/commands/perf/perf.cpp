// Dispatch of the `perf` group.
#include "commands/perf/perf.h"

#include <iostream>

#include "commands/perf/commands.h"

namespace qlix_lib::commands::perf {

namespace {

// Gathers the call operators of several lambdas into one object, so std::visit picks the lambda by
// the alternative's type. An alternative added to PerfCommand without a lambda in run fails to
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Expects the formats already settled by execute. Capture, start, stop and simpleperf are handed
// the context itself; the others get just the streams, facade or stop token they use.
Expected<void, Error> run(const PerfCommand& command, core::Context& context) {
  std::ostream& out = context.out();
  std::ostream& err = context.err();
  // A fresh facade: traces loaded here end with this command.
  PerfOperations::Options options;
  options.stop = context.stop_token();
  const PerfOperations ops(std::move(options));
  return std::visit(Overloaded{
                        [&](const CaptureCmd& c) { return run_capture(c, context, ops); },
                        [&](const ContextCmd& c) { return run_context(c, ops, out); },
                        [&](const GpuCountersCmd& c) { return run_gpu_counters(c, ops, out); },
                        [&](const AnalyzeTraceCmd& c) { return run_analyze_trace(c, ops, out); },
                        [&](const HexToDatetimeCmd& c) { return hex_to_datetime(c.hex_str, out); },
                        [&](const LoadCmd& c) { return run_load(c, ops, out); },
                        [&](const OpenCmd& c) { return open_in_perfetto_ui(c.session_id, out, err, context.stop_token()); },
                        [&](const QueryCmd& c) { return run_query(c, ops, out); },
                        [&](const SimpleperfCommand& c) { return execute_simpleperf(c, context); },
                        [&](const StartCmd& c) { return run_start(c, context, ops); },
                        [&](const StopCmd& c) { return run_stop(c, context, ops); },
                        [&](const ThreadStateCmd& c) { return run_thread_state(c, ops, out); },
                        [&](const TracesCmd& c) { return traces(c.limit, c.format.value_or(OutputFormat::Plain), out); },
                    },
                    command);
}

}  // namespace

Expected<void, Error> execute(const PerfCommand& command, core::Context& context) {
  // A subcommand's own format wins; without one, the program-wide --json.
  PerfCommand settled = command;
  std::visit(
      [&](auto& c) {
        // Alternatives without a format member, such as LoadCmd, skip this branch at compile time;
        // a plain if would not compile for them. With --json, a traces command without -f becomes
        // Json, while one with -f keeps its value.
        if constexpr (requires { c.format; }) {
          if (!c.format) {
            c.format = context.format() == OutputFormat::Json ? OutputFormat::Json : OutputFormat::Plain;
          }
        }
      },
      settled);
  auto r = run(settled, context);
  // Runs on failure too, so output written before an error is pushed out before the error is
  // returned.
  context.out().flush();
  return r;
}

}  // namespace qlix_lib::commands::perf
