// `perf simpleperf`: classify, record and kernel-overhead, printed as a
// fixed-width text report (table and plain alike) or as JSON.
#include <cstdio>
#include <ostream>

#include "commands/perf/perf.h"
#include "commands/perf/shared.h"
#include "commands/perf/simpleperf_report.h"
#include "core/simpleperf.h"
#include "utils/text.h"

namespace qlix_lib::commands::perf {

namespace {

namespace sp = core::simpleperf;

// Rounds to the given number of decimals, so fixed(12.36, 1) gives "12.4". snprintf bounds the
// write to buf, and a longer number would be cut at 63 characters.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Padding counts characters, not bytes.
std::string left(std::string_view text, size_t width) {
  // Text already at or beyond width comes back whole, so a caller that needs aligned columns
  // shortens it first with truncate_str.
  std::string out(text);
  for (size_t n = utils::char_count(text); n < width; ++n) out.push_back(' ');
  return out;
}

// Pads in front, for numbers: right("1,234", 12) puts seven spaces before the digits.
std::string right(std::string_view text, size_t width) {
  std::string out;
  for (size_t n = utils::char_count(text); n < width; ++n) out.push_back(' ');
  out += text;
  return out;
}

Error from_sp(const sp::SimpleperfError& e) { return Error::from(e); }

}  // namespace

std::string classify_report(const sp::ClassifyResult& r) {
  std::string o;
  o += "Workload Classification: " + std::string(sp::classification_display(r.classification)) + "\n\n";
  o += "Duration: " + fixed(r.duration_seconds, 1) + "s\n";
  o += "Process: " + r.process + " (PID " + std::to_string(r.pid) + ")\n\n";
  o += "Counters:\n";
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"cpu-cycles", r.counters.cpu_cycles},
      {"instructions", r.counters.instructions},
      {"cache-misses", r.counters.cache_misses},
      {"context-switches", r.counters.context_switches},
      {"stalled-cycles-backend", r.counters.stalled_cycles_backend},
  };
  for (const auto& [name, count] : counters) {
    // The longest label, "  stalled-cycles-backend:", takes 25 of the 27 columns, so the counts
    // line up at their right edge; a label over 27 would push its count out.
    o += left("  " + std::string(name) + ":", 27) + right(format_count(count), 16) + "\n";
  }
  o += "\nDerived Metrics:\n";
  o += left("  IPC:", 26) + fixed(r.metrics.ipc, 2) + "\n";
  // stall_ratio is taken as a fraction: 0.25 prints as "25.0%".
  o += left("  Stall ratio:", 25) + fixed(r.metrics.stall_ratio * 100.0, 1) + "%\n";
  o += left("  Context switches/sec:", 25) + fixed(r.metrics.context_switches_per_sec, 1) + "\n";
  o += left("  Cache miss rate:", 26) + fixed(r.metrics.cache_miss_rate, 2) + "%\n";
  o += "\nDiagnosis: " + r.diagnosis + "\n";
  return o;
}

std::string record_report(const sp::RecordResult& r) {
  std::string o;
  o += "Hotspot Profile (" + fixed(r.duration_seconds, 1) + "s, " + std::to_string(r.total_samples) + " samples)\n";
  o += "Process: " + r.process + " (PID " + std::to_string(r.pid) + ")\n";
  o += "Frequency: " + std::to_string(r.frequency) + " Hz\n";
  o += "Output: " + r.output_path + "\n\n";
  o += "  " + right("%", 6) + "  " + right("Samples", 12) + "  " + left("Function", 40) + "  Module\n";
  // Shows at most the first 20 entries, in the order the result holds them; nothing is sorted
  // here. The JSON form is built from the result itself and does not pass through this limit.
  for (size_t i = 0; i < r.hotspots.size() && i < 20; ++i) {
    const sp::HotspotEntry& h = r.hotspots[i];
    // The number takes 5 columns and its "%" the sixth, matching the heading. A 45-character
    // function name is cut to 37 characters plus "...", which fills the 40 columns. The module is
    // neither cut nor padded, so it must stay last.
    o += "  " + right(fixed(h.percent, 1), 5) + "%  " + right(format_count(h.samples), 12) + "  " +
         left(truncate_str(h.function, 40), 40) + "  " + h.module + "\n";
  }
  return o;
}

std::string kernel_overhead_report(const sp::KernelOverheadResult& r) {
  std::string o;
  o += "Kernel Overhead Analysis (" + fixed(r.duration_seconds, 1) + "s)\n";
  o += "Process: " + r.process + " (PID " + std::to_string(r.pid) + ")\n\n";
  o += "  " + left("Thread", 24) + " " + right("User Cycles", 16) + "  " + right("Kernel Cycles", 16) + "  " +
       right("Kernel %", 10) + "\n";
  // Every thread of the result gets a row, with no limit like the one in record_report. The
  // percentage is padded to 9 so that its "%" completes the 10-column heading.
  for (const sp::ThreadKernelOverhead& t : r.threads) {
    o += "  " + left(truncate_str(t.thread_name, 24), 24) + " " + right(format_count(t.user_cycles), 16) + "  " +
         right(format_count(t.kernel_cycles), 16) + "  " + right(fixed(t.kernel_percent, 1), 9) + "%\n";
  }
  return o;
}

// Each case finishes its measurement before writing, so a failed one returns its error with no
// report printed.
Expected<void, Error> execute_simpleperf(const SimpleperfCommand& command, core::Context& context) {
  const auto& device = context.device();
  const auto& settings = context.settings();
  const auto backend = context.backend();
  std::ostream& out = context.out();
  // An absent format compares unequal to Json, so a command that did not pass through execute gets
  // the text report.
  const bool json = command.format == OutputFormat::Json;
  switch (command.kind) {
    case SimpleperfCommand::Kind::Classify: {
      auto r = sp::SimpleperfOps::classify(settings, backend, command.app, command.duration, device, context.stop_token());
      if (!r) return unexpected(from_sp(r.error()));
      if (json)
        print_pretty(out, r->to_json());
      else
        out << classify_report(*r);
      return {};
    }
    case SimpleperfCommand::Kind::Record: {
      auto r = sp::SimpleperfOps::record(settings, backend, command.app, command.duration, command.frequency, device,
                                           context.stop_token());
      if (!r) return unexpected(from_sp(r.error()));
      if (json)
        print_pretty(out, r->to_json());
      else
        out << record_report(*r);
      return {};
    }
    case SimpleperfCommand::Kind::KernelOverhead: {
      auto r = sp::SimpleperfOps::kernel_overhead(settings, backend, command.app, command.duration, device,
                                                    context.stop_token());
      if (!r) return unexpected(from_sp(r.error()));
      if (json)
        print_pretty(out, r->to_json());
      else
        out << kernel_overhead_report(*r);
      return {};
    }
  }
  // Reached only if kind holds a value outside the three enumerators; nothing is printed and the
  // result is success.
  return {};
}

}  // namespace qlix_lib::commands::perf
