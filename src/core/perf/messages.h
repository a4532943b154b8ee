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
Expected<AppendTraceDataResult, std::string> decode_append_trace_data_result(std::string_view bytes);

// Cell types of `CellsBatch::cells`.
enum CellType : std::uint32_t { kCellInvalid = 0, kCellNull = 1, kCellVarint = 2, kCellFloat64 = 3, kCellString = 4, kCellBlob = 5 };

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
Expected<QueryResult, std::string> decode_query_result(std::string_view bytes);

// Encoders of the two replies, for test peers and benchmarks (the product
// only decodes them). `packed` chooses the packed form of the repeated
// numeric fields.
std::string encode_append_trace_data_result(const AppendTraceDataResult& r);
std::string encode_query_result(const QueryResult& r, bool packed = true);

// One cell of a result row.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// One row: a view of its cells inside storage shared by all rows of one
// result (so a result of many rows costs no allocation per row).
class QueryRow {
 public:
  QueryRow(std::vector<CellValue> cells, std::shared_ptr<const std::vector<std::string>> columns)
      : size_(cells.size()),
        store_(std::make_shared<const std::vector<CellValue>>(std::move(cells))),
        columns_(std::move(columns)) {}
  // Cells [begin, begin + size) of `store`.
  QueryRow(std::shared_ptr<const std::vector<CellValue>> store, std::size_t begin, std::size_t size,
           std::shared_ptr<const std::vector<std::string>> columns)
      : begin_(begin), size_(size), store_(std::move(store)), columns_(std::move(columns)) {}

  std::span<const CellValue> cells() const { return {store_->data() + begin_, size_}; }
  const std::vector<std::string>& columns() const { return *columns_; }
  // The cell of the first column named exactly `name`; nullptr when none.
  const CellValue* get(std::string_view name) const;
  // The cell when it is of that kind; absent otherwise (other kind, no column).
  std::optional<std::int64_t> get_int(std::string_view name) const;
  std::optional<double> get_float(std::string_view name) const;
  std::optional<std::string> get_text(std::string_view name) const;
  // One member per column (keys in byte order; a repeated column name keeps
  // the later value): null, integer, number (null when not finite), string,
  // or Base64 text for a blob.
  nlohmann::json to_json_value() const;

 private:
  std::size_t begin_ = 0;
  std::size_t size_ = 0;
  std::shared_ptr<const std::vector<CellValue>> store_;
  std::shared_ptr<const std::vector<std::string>> columns_;
};

struct QueryResults {
  std::shared_ptr<const std::vector<std::string>> columns = std::make_shared<std::vector<std::string>>();
  std::vector<QueryRow> rows;
  // An array of the rows' objects, in row order.
  nlohmann::json to_json() const;
};

// Rows from a decoded result whose error is empty: cells are taken batch by
// batch, a row never continues into the next batch (a partial row at the end
// of a batch is dropped), missing values read as 0 / 0.0 / "" / empty blob.
// Takes the result by value to move its strings. Cannot fail.
QueryResults parse_query_result(QueryResult result);

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace qlix_lib::core::perf
