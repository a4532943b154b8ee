// The subcommand bodies of the `perf` group, each run on the invocation's
// performance facade (internal to the group).
#pragma once

#include <iosfwd>

#include "commands/perf/perf.h"
#include "core/perf/operations.h"

namespace qlix_lib::commands::perf {

using core::perf::PerfOperations;

// On the context's device (none: the only one attached), with its settings;
// results go to its output stream.
[[nodiscard]] Expected<void, Error> run_capture(const CaptureCmd& cmd, core::Context& context,
                                                const PerfOperations& ops);
[[nodiscard]] Expected<void, Error> run_start(const StartCmd& cmd, core::Context& context, const PerfOperations& ops);
[[nodiscard]] Expected<void, Error> run_stop(const StopCmd& cmd, core::Context& context, const PerfOperations& ops);

[[nodiscard]] Expected<void, Error> run_load(const LoadCmd& cmd, const PerfOperations& ops, std::ostream& out);
[[nodiscard]] Expected<void, Error> run_query(const QueryCmd& cmd, const PerfOperations& ops, std::ostream& out);
[[nodiscard]] Expected<void, Error> run_thread_state(const ThreadStateCmd& cmd, const PerfOperations& ops,
                                                     std::ostream& out);
[[nodiscard]] Expected<void, Error> run_gpu_counters(const GpuCountersCmd& cmd, const PerfOperations& ops,
                                                     std::ostream& out);
[[nodiscard]] Expected<void, Error> run_analyze_trace(const AnalyzeTraceCmd& cmd, const PerfOperations& ops,
                                                      std::ostream& out);
[[nodiscard]] Expected<void, Error> run_context(const ContextCmd& cmd, const PerfOperations& ops, std::ostream& out);

// The text-result rule of query, thread-state and gpu-counters: table
// re-indents text that parses as JSON; otherwise the text as it is.
void print_text_result(const std::string& text, OutputFormat format, std::ostream& out);

}  // namespace qlix_lib::commands::perf
