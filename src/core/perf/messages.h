// The trace processor's RPC bodies (the protobuf messages this program
// sends and reads) with a small wire codec, and the decoded result of an SQL
// query with its JSON form.
//
// The decoders take a complete message as bytes, never read past it, skip
// fields they do not know, and fail on truncation, on a field whose wire
// type does not match its declared type, on groups and on lengths beyond the
// input. They keep no reference to the input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace qlix_lib::core::perf {

// Request of /query: field 1 `sql_query` (always written), field 3 `tag`.
struct QueryArgs {
  std::string sql_query;
  std::optional<std::string> tag;
};
std::string encode_query_args(const QueryArgs& args);

// Reply of /parse.
struct AppendTraceDataResult {
  std::optional<std::int64_t> total_bytes_parsed;
  std::optional<std::string> error;
};
[[nodiscard]] Expected<AppendTraceDataResult, std::string> decode_append_trace_data_result(std::string_view bytes);

// Cell types of `CellsBatch::cells`.
enum CellType : std::uint32_t {
  kCellInvalid = 0,
  kCellNull = 1,
  kCellVarint = 2,
  kCellFloat64 = 3,
  kCellString = 4,
  kCellBlob = 5
};

struct CellsBatch {
  std::vector<std::uint32_t> cells;  // one type per cell, row after row
  std::vector<std::int64_t> varint_cells;
  std::vector<double> float64_cells;
  std::vector<std::string> blob_cells;
  std::optional<std::string> string_cells;  // each string followed by NUL
  bool is_last_batch = false;
};

// Reply of /query.
struct QueryResult {
  std::vector<std::string> column_names;
  std::optional<std::string> error;
  std::vector<CellsBatch> batch;
  std::uint32_t statement_count = 0;
  std::uint32_t statement_with_output_count = 0;
  std::optional<std::string> last_statement_sql;
};
[[nodiscard]] Expected<QueryResult, std::string> decode_query_result(std::string_view bytes);

// Encoders of the two replies, for test peers and benchmarks (the product
// only decodes them). `packed` chooses the packed form of the repeated
// numeric fields.
std::string encode_append_trace_data_result(const AppendTraceDataResult& r);
std::string encode_query_result(const QueryResult& r, bool packed = true);

// One cell of a result row, as handed out by the row accessors.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// The cells of a result, row after row, in three flat arrays: one kind byte
// and one 64-bit value per cell (the integer, the double's bits, or the
// place of a text or blob in `text`), so a result of any size costs a fixed
// number of allocations and no per-cell objects.
struct QueryTable {
  std::vector<std::string> columns;
  std::vector<std::uint8_t> kinds;    // CellType of each cell
  std::vector<std::uint64_t> values;  // see above; a text slice is offset << 32 | length
  std::string text;                   // bytes of every string and blob cell
};

// One row: a view into the table of its result. Valid while the result (or a
// copy of it) lives.
class QueryRow {
 public:
  QueryRow(const QueryTable* table, std::size_t first_cell) : table_(table), first_(first_cell) {}

  std::size_t size() const { return table_->columns.size(); }
  const std::vector<std::string>& columns() const { return table_->columns; }
  // Cell `i` (0 ≤ i < size()).
  CellValue cell(std::size_t i) const;
  // The cell of the first column named exactly `name`; absent when none.
  std::optional<CellValue> get(std::string_view name) const;
  // The cell when it is of that kind; absent otherwise (other kind, no column).
  std::optional<std::int64_t> get_int(std::string_view name) const;
  std::optional<double> get_float(std::string_view name) const;
  std::optional<std::string> get_text(std::string_view name) const;
  // One member per column (keys in byte order; a repeated column name keeps
  // the later value): null, integer, number (null when not finite), string,
  // or Base64 text for a blob.
  nlohmann::json to_json_value() const;

 private:
  // Index of the first column named `name`, or size() when none.
  std::size_t column(std::string_view name) const;

  const QueryTable* table_;
  std::size_t first_;
};

// The rows of a result: a random-access range of QueryRow views, made on
// access (it stores nothing per row).
class QueryRows {
 public:
  class iterator {
   public:
    using value_type = QueryRow;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const QueryTable* table, std::size_t row) : table_(table), row_(row) {}
    QueryRow operator*() const { return QueryRow(table_, row_ * table_->columns.size()); }
    iterator& operator++() {
      ++row_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++row_;
      return old;
    }
    bool operator==(const iterator& o) const { return row_ == o.row_; }

   private:
    const QueryTable* table_ = nullptr;
    std::size_t row_ = 0;
  };

  explicit QueryRows(const QueryTable* table) : table_(table) {}
  std::size_t size() const { return table_->columns.empty() ? 0 : table_->kinds.size() / table_->columns.size(); }
  bool empty() const { return size() == 0; }
  QueryRow operator[](std::size_t i) const { return QueryRow(table_, i * table_->columns.size()); }
  QueryRow front() const { return (*this)[0]; }
  iterator begin() const { return iterator(table_, 0); }
  iterator end() const { return iterator(table_, size()); }

 private:
  const QueryTable* table_;
};

class QueryResults {
 public:
  // An empty result (no columns, no rows).
  QueryResults() : QueryResults(std::make_shared<QueryTable>()) {}
  explicit QueryResults(std::shared_ptr<const QueryTable> table) : table_(std::move(table)), rows(table_.get()) {}
  QueryResults(const QueryResults& o) : table_(o.table_), rows(table_.get()) {}
  QueryResults& operator=(const QueryResults& o) {
    table_ = o.table_;
    rows = QueryRows(table_.get());
    return *this;
  }

  // A result holding these rows (each as long as `columns`; for tests and
  // callers that build results by hand).
  static QueryResults from_cells(std::vector<std::string> columns, const std::vector<std::vector<CellValue>>& rows);

  const std::vector<std::string>& columns() const { return table_->columns; }
  // An array of the rows' objects, in row order.
  nlohmann::json to_json() const;

 private:
  std::shared_ptr<const QueryTable> table_;

 public:
  QueryRows rows;
};

// Rows from a decoded result whose error is empty: cells are taken batch by
// batch, a row never continues into the next batch (a partial row at the end
// of a batch is dropped), missing values read as 0 / 0.0 / "" / empty blob.
// Cannot fail.
QueryResults parse_query_result(const QueryResult& result);

// A /query reply decoded straight into rows, by the rules of
// decode_query_result followed by parse_query_result, without the wire
// form's copies. `error` receives the reply's error text (empty when none);
// the rows are empty when it is set.
[[nodiscard]] Expected<QueryResults, std::string> decode_query_rows(std::string_view bytes, std::string& error);

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace qlix_lib::core::perf
