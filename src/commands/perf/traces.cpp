// `perf traces` and `perf hex-to-datetime`: the local trace store.
#include <ostream>

#include "commands/perf/perf.h"
#include "commands/perf/shared.h"
#include "core/perf/trace_store.h"

namespace qlix_lib::commands::perf {

// Prints the ids in the order `list_traces` gives them; `limit` is passed on and not applied again
// here. An empty list is a success in each format.
Expected<void, Error> traces(std::size_t limit, OutputFormat format, std::ostream& out) {
  const std::vector<std::string> ids = core::perf::list_traces(limit);
  if (format == OutputFormat::Json) {
    // An empty store is an empty array, so the output always parses.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& id : ids) list.push_back(id);
    print_pretty(out, list);
    return {};
  }
  if (ids.empty()) {
    out << "No traces found.\n";
    return {};
  }
  if (format == OutputFormat::Table) {
    out << "Available Perfetto traces (newest first):\n\n";
    // The numbers start at 1 and are for reading only; the hint below asks for the id.
    for (size_t i = 0; i < ids.size(); ++i) out << "  " << (i + 1) << ". " << ids[i] << "\n";
    out << "\nTo load a trace: qlix perf load <session-id>\n";
    return {};
  }
  // Plain gets bare ids, one to a line, with no heading to strip.
  for (const std::string& id : ids) out << id << "\n";
  return {};
}

// Nothing is written until the string has parsed, so bad input leaves `out` untouched.
Expected<void, Error> hex_to_datetime(const std::string& hex_str, std::ostream& out) {
  auto when = core::perf::hex_to_datetime(hex_str);
  if (!when) return unexpected(Error("Invalid hex timestamp: " + hex_str));
  out << core::perf::format_rfc3339(*when) << "\n";
  return {};
}

}  // namespace qlix_lib::commands::perf
