// `docs api-stats`: what the local API-reference indexes hold.
#include <ostream>

#include "commands/docs/shared.h"

namespace qlix_lib::commands::docs {

// Plain gives one line per engine, such as "unity: 120 entries". The other form adds the count of
// each entry type, indented under its engine, and a blank line after each engine.
std::string render_api_stats(const std::vector<core::api_refs::ApiEngineStats>& stats, OutputFormat format) {
  std::string out;
  if (format == OutputFormat::Plain) {
    for (const auto& s : stats) out += s.engine + ": " + std::to_string(s.total_entries) + " entries\n";
    return out;
  }
  out = "API Reference Statistics:\n\n";
  for (const auto& s : stats) {
    out += s.engine + ":\n  Total entries: " + std::to_string(s.total_entries) + "\n  By type:\n";
    for (const auto& [kind, count] : s.type_counts) out += "    " + kind + ": " + std::to_string(count) + "\n";
    out += "\n";
  }
  return out;
}

// The statistics are read once, and both the JSON and the text are made from that same snapshot.
// The caller supplies the operations and the stream.
Expected<void, Error> api_stats(const core::api_refs::ApiRefOperations& ops, OutputFormat format, std::ostream& out) {
  const auto stats = ops.get_stats();
  return print_result(out, format, core::api_refs::stats_to_json(stats),
                      [&] { return render_api_stats(stats, format); });
}

}  // namespace qlix_lib::commands::docs
