// Printing a command's list of records in the chosen output format, shared
// by the command groups.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json.h"
#include "utils/output.h"

namespace qlix_lib::commands {

// Json: the records' `to_json()` as one pretty array and a line feed.
// Plain: `plain(record)` and a line feed for each record. Table: the text
// `table(records)` makes (see utils::output::render_fixed_table).
template <typename T, typename Table, typename Plain>
void print_list(std::ostream& out, utils::output::OutputFormat format, const std::vector<T>& records, Table table,
                Plain plain) {
  switch (format) {
    case utils::output::OutputFormat::Json: {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const T& r : records) array.push_back(r.to_json());
      out << utils::to_pretty(array) << "\n";
      return;
    }
    case utils::output::OutputFormat::Plain:
      for (const T& r : records) out << plain(r) << "\n";
      return;
    case utils::output::OutputFormat::Table: out << table(records); return;
  }
}

}  // namespace qlix_lib::commands
