// The analysis subcommands: load, query, thread-state, gpu-counters,
// analyze-trace and context.
#include <ostream>

#include "commands/perf/commands.h"
#include "commands/perf/shared.h"
#include "core/perf/prompt.h"

namespace qlix_lib::commands::perf {

void print_text_result(const std::string& text, OutputFormat format, std::ostream& out) {
  if (format == OutputFormat::Table) {
    // The last argument turns off exceptions: text that is not JSON gives a discarded value and
    // falls through to be printed as it is. The ordered type keeps the keys in the order the text
    // has them.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
      print_pretty(out, parsed);
      return;
    }
  }
  out << text << "\n";
}

Expected<void, Error> run_load(const LoadCmd& cmd, const PerfOperations& ops, std::ostream& out) {
  // Flushed so that the line is visible while the load is still running.
  out << "Loading trace: " << cmd.session_id << "\n" << std::flush;
  auto r = ops.load_trace(cmd.session_id);
  if (!r) return unexpected(from_perf_error(r.error()));
  out << *r << "\n";
  return {};
}

Expected<void, Error> run_query(const QueryCmd& cmd, const PerfOperations& ops, std::ostream& out) {
  auto r = ops.run_sql_query(cmd.session_id, cmd.query);
  if (!r) return unexpected(from_perf_error(r.error()));
  print_text_result(*r, cmd.format.value_or(OutputFormat::Plain), out);
  return {};
}

Expected<void, Error> run_thread_state(const ThreadStateCmd& cmd, const PerfOperations& ops, std::ostream& out) {
  auto r = ops.get_thread_state(cmd.session_id, cmd.utid, cmd.start_ts, cmd.end_ts);
  if (!r) return unexpected(from_perf_error(r.error()));
  // from_matches() refuses JSON for this subcommand, so from the command line the format here is
  // plain or table.
  print_text_result(*r, cmd.format.value_or(OutputFormat::Plain), out);
  return {};
}

Expected<void, Error> run_gpu_counters(const GpuCountersCmd& cmd, const PerfOperations& ops, std::ostream& out) {
  auto r = ops.get_gpu_counters(cmd.session_id, cmd.start_ts, cmd.end_ts);
  if (!r) return unexpected(from_perf_error(r.error()));
  print_text_result(*r, cmd.format.value_or(OutputFormat::Plain), out);
  return {};
}

Expected<void, Error> run_analyze_trace(const AnalyzeTraceCmd& cmd, const PerfOperations& ops, std::ostream& out) {
  // The ID may be absent, so it is resolved first. Each of the two steps wraps its cause in its
  // own message, which tells a missing session from a failed analysis.
  auto id = ops.resolve_session_id(cmd.session_id);
  if (!id) return unexpected(Error("Failed to resolve session ID", from_perf_error(id.error())));
  auto a = ops.analyze_trace(*id, cmd.focus);
  if (!a) return unexpected(Error("Failed to analyze trace", from_perf_error(a.error())));
  // The same JSON in every format.
  print_pretty(out, a->to_json());
  return {};
}

Expected<void, Error> run_context(const ContextCmd& cmd, const PerfOperations& ops, std::ostream& out) {
  // The prompt covers the GPU unless a session was named and detection succeeded in finding no GPU
  // data. A failed detection is not an error: the flag stays true and the prompt is still printed.
  bool gpu = true;
  if (cmd.session_id) {
    auto detected = ops.detect_gpu_data(*cmd.session_id);
    if (detected) gpu = *detected;
  }
  out << core::perf::get_perfetto_context_prompt(gpu, false);
  return {};
}

}  // namespace qlix_lib::commands::perf
