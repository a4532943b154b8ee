#include "utils/output.h"

#include <algorithm>
#include <cctype>

#include "utils/text.h"

namespace qlix_lib::utils::output {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes `cell` left-aligned in a column `width` bytes wide. The fill counts
// characters, so a multi-byte cell gets more spaces than its byte length
// suggests and the columns stay aligned on screen.
void append_padded(std::string& out, const std::string& cell, size_t width) {
  out += cell;
  const size_t chars = char_count(cell);
  if (chars < width) out.append(width - chars, ' ');
}

void append_line(std::string& out, const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  const size_t count = std::min(cells.size(), widths.size());
  for (size_t j = 0; j < count; ++j) {
    if (j > 0) out += "  ";
    append_padded(out, cells[j], widths[j]);
  }
  out += '\n';
}

Expected<std::string, FormatError> to_pretty_text(const nlohmann::ordered_json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::ordered_json::exception& e) {
    return unexpected(FormatError(e.what()));
  }
}

}  // namespace

Expected<OutputFormat, OutputFormatParseError> parse_output_format(std::string_view text) {
  for (OutputFormat f : {OutputFormat::Table, OutputFormat::Json, OutputFormat::Plain}) {
    if (equals_ignoring_ascii_case(text, output_format_name(f))) return f;
  }
  return unexpected(OutputFormatParseError(std::string(text)));
}

std::string_view output_format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::Table: return "table";
    case OutputFormat::Json: return "json";
    case OutputFormat::Plain: return "plain";
  }
  return "table";
}

std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  widths.reserve(headers.size());
  for (const std::string& h : headers) widths.push_back(h.size());
  for (const auto& row : rows) {
    const size_t count = std::min(row.size(), widths.size());
    for (size_t j = 0; j < count; ++j) widths[j] = std::max(widths[j], row[j].size());
  }

  std::string out;
  append_line(out, headers, widths);
  for (size_t j = 0; j < widths.size(); ++j) {
    if (j > 0) out += "  ";
    out.append(widths[j], '-');
  }
  out += '\n';
  for (const auto& row : rows) append_line(out, row, widths);
  return out;
}

namespace {

void append_fixed_line(std::string& out, const FixedLayout& layout, const std::vector<std::string>& cells) {
  const size_t count = std::min(cells.size(), layout.columns.size());
  for (size_t j = 0; j < count; ++j) {
    if (j > 0) out += layout.separator;
    const FixedColumn& column = layout.columns[j];
    const size_t chars = char_count(cells[j]);
    const size_t fill = chars < column.width ? column.width - chars : 0;
    if (column.right_aligned) out.append(fill, ' ');
    out += cells[j];
    if (!column.right_aligned) out.append(fill, ' ');
  }
  out += '\n';
}

}  // namespace

std::string render_fixed_table(const FixedLayout& layout, const std::vector<std::string>& headers,
                               const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  append_fixed_line(out, layout, headers);
  for (size_t j = 0; j < layout.rule.size(); ++j) {
    if (j > 0) out += layout.separator;
    out.append(layout.rule[j], '-');
  }
  out += '\n';
  for (const auto& row : rows) append_fixed_line(out, layout, row);
  return out;
}

Expected<std::string, FormatError> format_list(const std::vector<const TableRow*>& records, OutputFormat format) {
  switch (format) {
    case OutputFormat::Table: {
      if (records.empty()) return std::string();
      std::vector<std::vector<std::string>> rows;
      rows.reserve(records.size());
      for (const TableRow* r : records) rows.push_back(r->row());
      return render_table(records.front()->headers(), rows);
    }
    case OutputFormat::Json: {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      try {
        for (const TableRow* r : records) array.push_back(r->to_json());
      } catch (const nlohmann::ordered_json::exception& e) {
        return unexpected(FormatError(e.what()));
      }
      return to_pretty_text(array);
    }
    case OutputFormat::Plain: {
      std::string out;
      for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += '\n';
        out += records[i]->plain_row();
      }
      return out;
    }
  }
  return std::string();
}

Expected<std::string, FormatError> format_item(const TableRow& record, OutputFormat format) {
  switch (format) {
    case OutputFormat::Table: return render_table(record.headers(), {record.row()});
    case OutputFormat::Json: {
      nlohmann::ordered_json value;
      try {
        value = record.to_json();
      } catch (const nlohmann::ordered_json::exception& e) {
        return unexpected(FormatError(e.what()));
      }
      return to_pretty_text(value);
    }
    case OutputFormat::Plain: return record.plain_row();
  }
  return std::string();
}

}  // namespace qlix_lib::utils::output
