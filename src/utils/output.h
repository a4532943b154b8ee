// Table, JSON and plain renderings of printable results.
//
// A printable record type implements `TableRow` (column titles, cells, one
// plain line) and has a JSON form through `to_json()`. `format_list` and
// `format_item` build the whole text; the caller prints it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace qlix_lib::utils::output {

// The output format of the command line.
enum class OutputFormat { Table, Json, Plain };

class OutputFormatParseError {
 public:
  explicit OutputFormatParseError(std::string text) : text_(std::move(text)) {}
  // "Unknown output format: {text}" with the text unchanged.
  std::string message() const { return "Unknown output format: " + text_; }

 private:
  std::string text_;
};

// Case-insensitive "table", "json", "plain".
[[nodiscard]] Expected<OutputFormat, OutputFormatParseError> parse_output_format(std::string_view text);
// "table", "json" or "plain".
std::string_view output_format_name(OutputFormat format);

class TableRow {
 public:
  virtual ~TableRow() = default;
  // Fixed column titles, the same for every record of the type.
  virtual std::vector<std::string> headers() const = 0;
  // One cell per column, in header order.
  virtual std::vector<std::string> row() const = 0;
  // The record on one line.
  virtual std::string plain_row() const = 0;
  // The JSON object form (members in their declared order).
  virtual nlohmann::ordered_json to_json() const = 0;
};

class FormatError {
 public:
  explicit FormatError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// Renders records of one type. Table: header line, rule of dashes, one line
// per record, columns padded to the widest cell (byte length) and joined by
// two spaces, every line ending in a line feed; an empty list is empty text.
// Json: a pretty array (two-space indent, no final line feed); empty is "[]".
// Plain: the plain rows joined by line feeds, no final line feed.
[[nodiscard]] Expected<std::string, FormatError> format_list(const std::vector<const TableRow*>& records,
                                                             OutputFormat format);

template <typename T>
[[nodiscard]] Expected<std::string, FormatError> format_list(const std::vector<T>& records, OutputFormat format) {
  std::vector<const TableRow*> ptrs;
  ptrs.reserve(records.size());
  for (const T& r : records) ptrs.push_back(&r);
  return format_list(ptrs, format);
}

// One record: a table of one row, a pretty JSON object, or its plain row.
[[nodiscard]] Expected<std::string, FormatError> format_item(const TableRow& record, OutputFormat format);

// The table layout on its own, for callers that have rows but no record type.
std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// A column of a table laid out in fixed widths: its cells are padded with
// spaces to `width` characters, after the text or, when `right_aligned`,
// before it. A longer cell is not cut and pushes the rest of its line to
// the right; width 0 leaves the cells as they are.
struct FixedColumn {
  std::size_t width = 0;
  bool right_aligned = false;
};

// The layout of a fixed-width table: the cells of a line joined by
// `separator`; under the header line a rule made of runs of dashes of the
// lengths in `rule`, joined by `separator` too.
struct FixedLayout {
  std::vector<FixedColumn> columns;
  std::vector<std::size_t> rule;
  std::string separator = " ";
};

// The header line, the rule and one line per row, each ending in a line
// feed. A row's cells beyond the layout's columns are left out.
std::string render_fixed_table(const FixedLayout& layout, const std::vector<std::string>& headers,
                               const std::vector<std::vector<std::string>>& rows);

}  // namespace qlix_lib::utils::output
