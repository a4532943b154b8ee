/*
 * Decodes and encodes a few protobuf messages by hand and turns query replies into a compact table
 * of cells. A bounds-checked cursor yields tags and values; from there a reply goes either
 * straight into the table or first into message structs that own their data, and both ways end in
 * the same row builder. The table keeps two parallel arrays, a kind and a 64-bit value for each
 * cell, while string and blob bytes sit in one shared text. Rows are an offset into those arrays
 * and rebuild typed values or JSON on request.
 */
#include "core/perf/messages.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qlix_lib::core::perf {

namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// A cursor over one message. Every read checks the bounds first.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool done() const { return p_ == end_; }

  // Reads seven bits per byte, lowest group first, until a byte below 0x80: AC 02 gives 0x2C + (2
  // << 7) = 300. `out` is written only on success, but the cursor may have moved on failure, so a
  // caller must stop reading then.
  bool varint(std::uint64_t& out) {
    // Fast path: one byte.
    if (p_ < end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    std::uint64_t v = 0;
    // The shifts run from 0 to 63, which is ten bytes. Of the tenth byte only the lowest bit still
    // fits; the others are shifted out.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const std::uint8_t b = *p_++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return false;  // more than ten bytes
  }

  bool fixed64(std::uint64_t& out) {
    // Compares the bytes left instead of forming p_ + 8, which could point beyond the buffer.
    if (end_ - p_ < 8) return false;
    std::memcpy(&out, p_, 8);  // little-endian hosts only (x86-64, arm64)
    p_ += 8;
    return true;
  }

  // The view points into the message being read, so that buffer must outlive it. The length is
  // checked against the bytes left before the cursor moves; a length of zero is valid and gives an
  // empty view.
  bool bytes(std::string_view& out) {
    std::uint64_t n;
    if (!varint(n) || n > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return true;
  }

  // Steps over the value of a field the caller does not know, so a reply with additional fields
  // still decodes.
  bool skip(std::uint32_t wire) {
    std::uint64_t v;
    std::string_view s;
    switch (wire) {
      case kVarint: return varint(v);
      case kFixed64: return fixed64(v);
      case kLen: return bytes(s);
      case kFixed32:
        if (end_ - p_ < 4) return false;
        p_ += 4;
        return true;
      default: return false;  // groups are not used by these messages
    }
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Splits a tag into field number and wire type: 0x1A is 26, so the field is 26 >> 3 = 3 and the
// type 26 & 7 = 2. Tags above 32 bits and field number 0 are refused.
bool tag(Reader& r, std::uint32_t& field, std::uint32_t& wire) {
  std::uint64_t t;
  if (!r.varint(t) || t > 0xFFFFFFFFu) return false;
  field = static_cast<std::uint32_t>(t >> 3);
  wire = static_cast<std::uint32_t>(t & 7);
  return field != 0;
}

// A repeated varint field, packed (wire type 2) or not (0).
template <typename T>
bool repeated_varint(Reader& r, std::uint32_t wire, std::vector<T>& out) {
  std::uint64_t v;
  if (wire == kVarint) {
    if (!r.varint(v)) return false;
    // The cast keeps the low bits of the 64-bit value. For a signed 64-bit element this restores
    // negative numbers, which travel as their two's complement.
    out.push_back(static_cast<T>(v));
    return true;
  }
  if (wire != kLen) return false;
  std::string_view packed;
  if (!r.bytes(packed)) return false;
  Reader inner(packed);
  // At least one byte per value: a cheap upper bound for the reservation.
  out.reserve(out.size() + packed.size());
  while (!inner.done()) {
    // A value cut off by the end of the packed block fails the whole field, although the values
    // before it are already in `out`.
    if (!inner.varint(v)) return false;
    out.push_back(static_cast<T>(v));
  }
  return true;
}

// Accepts single values as well as one packed block, whose length must be a multiple of 8: 24
// bytes add three doubles. The bytes are copied unchanged, so this too relies on a little-endian
// host.
bool repeated_double(Reader& r, std::uint32_t wire, std::vector<double>& out) {
  if (wire == kFixed64) {
    std::uint64_t v;
    if (!r.fixed64(v)) return false;
    double d;
    std::memcpy(&d, &v, 8);
    out.push_back(d);
    return true;
  }
  if (wire != kLen) return false;
  std::string_view packed;
  if (!r.bytes(packed) || packed.size() % 8 != 0) return false;
  const size_t n = packed.size() / 8;
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, packed.data(), packed.size());
  return true;
}

bool string_field(Reader& r, std::uint32_t wire, std::string& out) {
  std::string_view s;
  if (wire != kLen || !r.bytes(s)) return false;
  out.assign(s);
  return true;
}

bool scalar_varint(Reader& r, std::uint32_t wire, std::uint64_t& out) { return wire == kVarint && r.varint(out); }

// The fields of one CellsBatch as views into the message (the numeric
// arrays decoded). Reused from batch to batch, so its vectors keep their
// capacity.
struct BatchFields {
  std::vector<std::uint32_t> cells;
  std::vector<std::int64_t> varints;
  std::vector<double> doubles;
  std::vector<std::string_view> blobs;
  std::optional<std::string_view> strings;
  bool is_last = false;

  void clear() {
    cells.clear();
    varints.clear();
    doubles.clear();
    blobs.clear();
    strings.reset();
    is_last = false;
  }
};

// Fields may come in any order and more than once: the arrays and blobs accumulate, while the
// string text and the last-batch flag keep the latest value. The views in `b` stay valid only as
// long as `bytes` does.
Expected<void, std::string> read_batch_fields(std::string_view bytes, BatchFields& b) {
  b.clear();
  Reader r(bytes);
  while (!r.done()) {
    std::uint32_t field, wire;
    if (!tag(r, field, wire)) return unexpected(std::string("invalid tag in CellsBatch"));
    bool ok = true;
    std::uint64_t v = 0;
    std::string_view view;
    switch (field) {
      case 1: ok = repeated_varint(r, wire, b.cells); break;
      case 2: ok = repeated_varint(r, wire, b.varints); break;
      case 3: ok = repeated_double(r, wire, b.doubles); break;
      case 4:
        ok = wire == kLen && r.bytes(view);
        if (ok) b.blobs.push_back(view);
        break;
      case 5:
        ok = wire == kLen && r.bytes(view);
        if (ok) b.strings = view;
        break;
      case 6:
        ok = scalar_varint(r, wire, v);
        b.is_last = v != 0;
        break;
      default: ok = r.skip(wire); break;
    }
    if (!ok) return unexpected("invalid field " + std::to_string(field) + " in CellsBatch");
  }
  return {};
}

Expected<CellsBatch, std::string> decode_cells_batch(std::string_view bytes) {
  BatchFields f;
  if (auto read = read_batch_fields(bytes, f); !read) return unexpected(read.error());
  CellsBatch b;
  b.cells = std::move(f.cells);
  b.varint_cells = std::move(f.varints);
  b.float64_cells = std::move(f.doubles);
  // From here on the batch owns its data: the blob views, and the string view below, are copied
  // into strings.
  b.blob_cells.assign(f.blobs.begin(), f.blobs.end());
  if (f.strings) b.string_cells.emplace(*f.strings);
  b.is_last_batch = f.is_last;
  return b;
}

// Upper bounds of what one batch adds to a table, read from its tags and
// lengths only: its cells (one per varint end byte of the kinds field) and
// the bytes of its string and blob fields. A malformed batch gives what was
// counted before the fault; the full read reports it.
struct BatchSize {
  std::size_t cells = 0;
  std::size_t text = 0;
};

BatchSize count_batch(std::string_view bytes) {
  BatchSize size;
  Reader r(bytes);
  while (!r.done()) {
    std::uint32_t field, wire;
    if (!tag(r, field, wire)) break;
    std::string_view view;
    if (wire == kLen) {
      if (!r.bytes(view)) break;
      if (field == 1) {
        // The last byte of a varint is the one below 0x80, so counting those counts values without
        // decoding: 01 AC 02 holds two.
        for (char c : view) size.cells += static_cast<std::uint8_t>(c) < 0x80;
      } else if (field == 4 || field == 5) {
        size.text += view.size();
      }
    } else {
      if (field == 1) ++size.cells;
      if (!r.skip(wire)) break;
    }
  }
  return size;
}

// One batch as the row builder reads it, from either form.
struct BatchView {
  // Owns nothing. The arrays and texts behind it must stay alive and unchanged while append_batch
  // reads them.
  std::span<const std::uint32_t> cells;
  std::span<const std::int64_t> varints;
  std::span<const double> doubles;
  std::span<const std::string_view> blobs;
  std::string_view strings;
};

// Packs a piece of the table's text into one cell value, offset in the high 32 bits and length in
// the low 32: offset 5 and length 3 give 0x0000000500000003. The readers in QueryRow take it apart
// the same way.
std::uint64_t text_slice(std::size_t offset, std::size_t length) {
  // The length is compared with what the offset leaves, so the test cannot overflow and the end of
  // the piece fits in 32 bits as well.
  if (offset > 0xFFFFFFFFu || length > 0xFFFFFFFFu - offset) {
    // Unreachable for replies read through the HTTP client (bodies are
    // capped at 2 GiB); a hand-built result this large is a caller's error.
    throw std::length_error("query result text beyond 4 GiB");
  }
  return (static_cast<std::uint64_t>(offset) << 32) | length;
}

// Appends the complete rows of one batch to the table: a partial row at the
// end is dropped, missing values read as 0 / 0.0 / "" / empty blob, cell
// kinds this program does not know read as null.
void append_batch(QueryTable& t, const BatchView& b) {
  const std::size_t n = t.columns.size();
  // Rounds down to whole rows: 7 cells and 3 columns give 7 / 3 * 3 = 6. The remainder is not
  // carried over, so a row cannot continue in the next batch. The callers make sure there is at
  // least one column, since n is the divisor.
  const std::size_t complete = b.cells.size() / n * n;
  if (complete == 0) return;
  // The string cells are NUL-terminated pieces of one text, kept whole; the
  // pieces are found in the batch's own bytes, since the blobs appended
  // after it may move the table's text.
  const std::size_t strings_at = t.text.size();
  t.text.append(b.strings);
  const char* const strings = b.strings.data();
  std::size_t next_string = 0;  // start of the next unread piece
  // One read position for each value array. A cell takes the next value of its own kind, so the
  // kinds varint, string, varint with varints 7, 9 and the text "a" give 7, "a", 9.
  std::size_t vi = 0, fi = 0, bi = 0;
  for (std::size_t c = 0; c < complete; ++c) {
    std::uint32_t kind = b.cells[c];
    std::uint64_t value = 0;
    switch (kind) {
      case kCellVarint:
        if (vi < b.varints.size()) value = static_cast<std::uint64_t>(b.varints[vi++]);
        break;
      case kCellFloat64: {
        const double d = fi < b.doubles.size() ? b.doubles[fi++] : 0.0;
        std::memcpy(&value, &d, 8);
        break;
      }
      case kCellString:
        // With no text left the value stays 0, which reads back as offset 0 and length 0, an empty
        // string.
        if (next_string < b.strings.size()) {
          const void* nul = std::memchr(strings + next_string, '\0', b.strings.size() - next_string);
          // A last piece without a terminator runs to the end of the text.
          const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - strings)
                                      : b.strings.size();
          value = text_slice(strings_at + next_string, end - next_string);
          // Skips the terminator. In "ab\0c\0" the first piece is at 0 with length 2, the next
          // starts at 3 with length 1, and the position then reaches 5, the end.
          next_string = end + 1;
        }
        break;
      case kCellBlob:
        if (bi < b.blobs.size()) {
          // The slice is formed before the append, while the text's size is still the blob's
          // starting offset.
          value = text_slice(t.text.size(), b.blobs[bi].size());
          t.text.append(b.blobs[bi++]);
        }
        break;
      case kCellNull: break;
      // Replaced before the cast below: a kind of 256 or more would otherwise lose its high bits
      // and could pass for a known one.
      default: kind = kCellInvalid; break;
    }
    // Both arrays grow by one for each cell, null cells included, so a single index addresses the
    // kind and the value.
    t.kinds.push_back(static_cast<std::uint8_t>(kind));
    t.values.push_back(value);
  }
}

// The reverse of Reader::varint: 300 is written as AC (its low seven bits with the continuation
// bit) and then 02. Zero still takes one byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_tag(std::string& out, std::uint32_t field, std::uint32_t wire) { put_varint(out, (field << 3) | wire); }

void put_bytes(std::string& out, std::uint32_t field, std::string_view s) {
  put_tag(out, field, kLen);
  put_varint(out, s.size());
  out.append(s);
}

// Writes nothing for an empty list. Negative values are widened to 64 bits and take ten bytes
// each.
template <typename T>
void put_repeated_varint(std::string& out, std::uint32_t field, const std::vector<T>& values, bool packed) {
  if (values.empty()) return;
  if (packed) {
    // The length must stand before the values, so they are encoded into a buffer of their own
    // first.
    std::string body;
    for (T v : values) put_varint(body, static_cast<std::uint64_t>(v));
    put_bytes(out, field, body);
  } else {
    for (T v : values) {
      put_tag(out, field, kVarint);
      put_varint(out, static_cast<std::uint64_t>(v));
    }
  }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The query text is always written, even when empty; the tag is written only when one is set.
std::string encode_query_args(const QueryArgs& args) {
  std::string out;
  out.reserve(args.sql_query.size() + 8);
  put_bytes(out, 1, args.sql_query);
  if (args.tag) put_bytes(out, 3, *args.tag);
  return out;
}

Expected<AppendTraceDataResult, std::string> decode_append_trace_data_result(std::string_view bytes) {
  AppendTraceDataResult out;
  Reader r(bytes);
  while (!r.done()) {
    std::uint32_t field, wire;
    if (!tag(r, field, wire)) return unexpected(std::string("invalid tag in AppendTraceDataResult"));
    bool ok;
    std::uint64_t v = 0;
    switch (field) {
      case 1:
        ok = scalar_varint(r, wire, v);
        out.total_bytes_parsed = static_cast<std::int64_t>(v);
        break;
      // The optional is filled in place, and a repeated field replaces the earlier text. On
      // failure the half-filled `out` is dropped.
      case 2: ok = string_field(r, wire, out.error.emplace()); break;
      default: ok = r.skip(wire); break;
    }
    if (!ok) return unexpected("invalid field " + std::to_string(field) + " in AppendTraceDataResult");
  }
  return out;
}

// Builds a copy that owns its strings and batches, so `bytes` may go away afterwards. The first
// malformed field or batch ends the decoding with an error. An error reported by the query itself
// is not a failure here and is returned in the result.
Expected<QueryResult, std::string> decode_query_result(std::string_view bytes) {
  QueryResult out;
  Reader r(bytes);
  while (!r.done()) {
    std::uint32_t field, wire;
    if (!tag(r, field, wire)) return unexpected(std::string("invalid tag in QueryResult"));
    bool ok = true;
    std::uint64_t v = 0;
    std::string_view nested;
    switch (field) {
      case 1: ok = string_field(r, wire, out.column_names.emplace_back()); break;
      case 2: ok = string_field(r, wire, out.error.emplace()); break;
      case 3: {
        ok = wire == kLen && r.bytes(nested);
        // Leaves only the switch; the check after it then reports the field.
        if (!ok) break;
        auto batch = decode_cells_batch(nested);
        if (!batch) return unexpected(batch.error());
        out.batch.push_back(std::move(*batch));
        break;
      }
      case 4:
        ok = scalar_varint(r, wire, v);
        out.statement_count = static_cast<std::uint32_t>(v);
        break;
      case 5:
        ok = scalar_varint(r, wire, v);
        out.statement_with_output_count = static_cast<std::uint32_t>(v);
        break;
      case 6: ok = string_field(r, wire, out.last_statement_sql.emplace()); break;
      default: ok = r.skip(wire); break;
    }
    if (!ok) return unexpected("invalid field " + std::to_string(field) + " in QueryResult");
  }
  return out;
}

std::string encode_append_trace_data_result(const AppendTraceDataResult& r) {
  std::string out;
  if (r.total_bytes_parsed) {
    put_tag(out, 1, kVarint);
    put_varint(out, static_cast<std::uint64_t>(*r.total_bytes_parsed));
  }
  if (r.error) put_bytes(out, 2, *r.error);
  return out;
}

// `packed` chooses between the two wire forms of the repeated numbers, and the decoders above
// accept both. Each batch is encoded into its own buffer because its length comes first.
std::string encode_query_result(const QueryResult& r, bool packed) {
  std::string out;
  for (const std::string& c : r.column_names) put_bytes(out, 1, c);
  if (r.error) put_bytes(out, 2, *r.error);
  for (const CellsBatch& b : r.batch) {
    std::string body;
    put_repeated_varint(body, 1, b.cells, packed);
    put_repeated_varint(body, 2, b.varint_cells, packed);
    if (!b.float64_cells.empty()) {
      if (packed) {
        put_tag(body, 3, kLen);
        put_varint(body, b.float64_cells.size() * 8);
        // The doubles are copied as they lie in memory, the counterpart of the bulk copy in
        // repeated_double.
        body.append(reinterpret_cast<const char*>(b.float64_cells.data()), b.float64_cells.size() * 8);
      } else {
        for (double d : b.float64_cells) {
          put_tag(body, 3, kFixed64);
          body.append(reinterpret_cast<const char*>(&d), 8);
        }
      }
    }
    for (const std::string& blob : b.blob_cells) put_bytes(body, 4, blob);
    if (b.string_cells) put_bytes(body, 5, *b.string_cells);
    if (b.is_last_batch) {
      put_tag(body, 6, kVarint);
      put_varint(body, 1);
    }
    put_bytes(out, 3, body);
  }
  if (r.statement_count) {
    put_tag(out, 4, kVarint);
    put_varint(out, r.statement_count);
  }
  if (r.statement_with_output_count) {
    put_tag(out, 5, kVarint);
    put_varint(out, r.statement_with_output_count);
  }
  if (r.last_statement_sql) put_bytes(out, 6, *r.last_statement_sql);
  return out;
}

// The error text of `result` plays no part here, so a caller that needs it must look at it
// separately.
QueryResults parse_query_result(const QueryResult& result) {
  auto table = std::make_shared<QueryTable>();
  table->columns = result.column_names;
  // Without columns there are no rows to form, and append_batch would divide by zero.
  if (!table->columns.empty()) {
    std::vector<std::string_view> blobs;
    for (const CellsBatch& b : result.batch) {
      blobs.assign(b.blob_cells.begin(), b.blob_cells.end());
      append_batch(*table, BatchView{b.cells, b.varint_cells, b.float64_cells, blobs,
                                     b.string_cells ? std::string_view(*b.string_cells) : std::string_view()});
    }
  }
  return QueryResults(std::move(table));
}

// Reports two kinds of failure apart: a malformed reply is the returned error, while a failed
// query sets `error` and returns an empty result. Decodes straight from the wire without building
// the message structs. The table copies what it needs, so `bytes` may be released after the
// return.
Expected<QueryResults, std::string> decode_query_rows(std::string_view bytes, std::string& error) {
  error.clear();
  auto table = std::make_shared<QueryTable>();
  // First the reply's own fields, with each batch kept as a view: the
  // columns may follow the batches on the wire.
  std::vector<std::string_view> batches;
  {
    Reader r(bytes);
    while (!r.done()) {
      std::uint32_t field, wire;
      if (!tag(r, field, wire)) return unexpected(std::string("invalid tag in QueryResult"));
      bool ok = true;
      std::uint64_t v = 0;
      std::string_view view;
      std::string ignored;
      switch (field) {
        case 1: ok = string_field(r, wire, table->columns.emplace_back()); break;
        case 2: ok = string_field(r, wire, error); break;
        case 3:
          ok = wire == kLen && r.bytes(view);
          if (ok) batches.push_back(view);
          break;
        case 4:
        case 5: ok = scalar_varint(r, wire, v); break;
        case 6: ok = string_field(r, wire, ignored); break;
        default: ok = r.skip(wire); break;
      }
      if (!ok) return unexpected("invalid field " + std::to_string(field) + " in QueryResult");
    }
  }
  // Every batch is checked even when the rows will not be used, as the
  // wire form's decoder does.
  BatchFields fields;
  if (!error.empty() || table->columns.empty()) {
    for (std::string_view b : batches) {
      if (auto read = read_batch_fields(b, fields); !read) return unexpected(read.error());
    }
    // A failed query thus gives neither columns nor rows, even if the reply carried some.
    if (!error.empty()) table->columns.clear();
    return QueryResults(std::move(table));
  }
  // Exact reservations, so the arrays are never copied while growing: one
  // cell per byte below 0x80 of the kinds field, the text of every string
  // and blob field.
  std::size_t cells = 0, text = 0;
  for (std::string_view b : batches) {
    const BatchSize size = count_batch(b);
    // Rounded for each batch separately, in the same way as append_batch drops an incomplete row.
    cells += size.cells / table->columns.size() * table->columns.size();
    text += size.text;
  }
  // Checked on the sum before anything is appended, so an oversized reply comes back as an error
  // and text_slice does not throw on this path.
  if (text > 0xFFFFFFFFu) return unexpected(std::string("query result text beyond 4 GiB"));
  table->kinds.reserve(cells);
  table->values.reserve(cells);
  table->text.reserve(text);
  for (std::string_view b : batches) {
    // `fields` is cleared and refilled for each batch, which is possible because append_batch
    // copies the text and values out of it.
    if (auto read = read_batch_fields(b, fields); !read) return unexpected(read.error());
    append_batch(*table, BatchView{fields.cells, fields.varints, fields.doubles, fields.blobs,
                                   fields.strings.value_or(std::string_view())});
  }
  return QueryResults(std::move(table));
}

QueryResults QueryResults::from_cells(std::vector<std::string> columns,
                                      const std::vector<std::vector<CellValue>>& rows) {
  auto table = std::make_shared<QueryTable>();
  table->columns = std::move(columns);
  const std::size_t n = table->columns.size();
  for (const auto& row : rows) {
    // A result without columns is accepted only when it has no rows either.
    if (n == 0 || row.size() != n) throw std::invalid_argument("a row's cells must match the columns");
    for (const CellValue& cell : row) {
      std::uint64_t value = 0;
      std::uint8_t kind = kCellNull;
      // A cell that matches none of the four types keeps the null kind and the value 0.
      if (const auto* i = std::get_if<std::int64_t>(&cell)) {
        kind = kCellVarint;
        value = static_cast<std::uint64_t>(*i);
      } else if (const auto* d = std::get_if<double>(&cell)) {
        kind = kCellFloat64;
        std::memcpy(&value, d, 8);
      } else if (const auto* text = std::get_if<std::string>(&cell)) {
        kind = kCellString;
        value = text_slice(table->text.size(), text->size());
        table->text += *text;
      } else if (const auto* blob = std::get_if<Blob>(&cell)) {
        kind = kCellBlob;
        value = text_slice(table->text.size(), blob->bytes.size());
        table->text += blob->bytes;
      }
      table->kinds.push_back(kind);
      table->values.push_back(value);
    }
  }
  return QueryResults(std::move(table));
}

// Does not check `i`, which must be below the number of columns. The kind decides how the 64 bits
// are read: as an integer, as the bits of a double, or as a slice of the text, which is copied
// out.
CellValue QueryRow::cell(std::size_t i) const {
  const std::uint64_t v = table_->values[first_ + i];
  switch (table_->kinds[first_ + i]) {
    case kCellVarint: return static_cast<std::int64_t>(v);
    case kCellFloat64: {
      double d;
      std::memcpy(&d, &v, 8);
      return d;
    }
    case kCellString: return std::string(table_->text.data() + (v >> 32), v & 0xFFFFFFFFu);
    case kCellBlob: return Blob{std::string(table_->text.data() + (v >> 32), v & 0xFFFFFFFFu)};
    // Covers null cells and those whose kind was not recognised.
    default: return std::monostate{};
  }
}

// Searches from the left, so the first of several equal names wins. The column count stands for
// "not found", and the getters test for it before they touch a cell.
std::size_t QueryRow::column(std::string_view name) const {
  const std::vector<std::string>& cols = table_->columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == name) return i;
  }
  return cols.size();
}

// An empty optional means that no such column exists. A null cell is a filled optional that holds
// std::monostate.
std::optional<CellValue> QueryRow::get(std::string_view name) const {
  const std::size_t i = column(name);
  if (i == size()) return std::nullopt;
  return cell(i);
}

// No conversion takes place: a float or text cell gives no value, just as a null or an unknown
// column does.
std::optional<std::int64_t> QueryRow::get_int(std::string_view name) const {
  const std::size_t i = column(name);
  if (i == size() || table_->kinds[first_ + i] != kCellVarint) return std::nullopt;
  return static_cast<std::int64_t>(table_->values[first_ + i]);
}

std::optional<double> QueryRow::get_float(std::string_view name) const {
  const std::size_t i = column(name);
  if (i == size() || table_->kinds[first_ + i] != kCellFloat64) return std::nullopt;
  double d;
  std::memcpy(&d, &table_->values[first_ + i], 8);
  return d;
}

std::optional<std::string> QueryRow::get_text(std::string_view name) const {
  const std::size_t i = column(name);
  if (i == size() || table_->kinds[first_ + i] != kCellString) return std::nullopt;
  const std::uint64_t v = table_->values[first_ + i];
  return std::string(table_->text.data() + (v >> 32), v & 0xFFFFFFFFu);
}

nlohmann::json QueryRow::to_json_value() const {
  nlohmann::json obj = nlohmann::json::object();
  const std::vector<std::string>& cols = table_->columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // Equal column names share one slot, so the last of them stays in the object, whereas the
    // getters return the first.
    nlohmann::json& slot = obj[cols[i]];
    std::visit(
        [&slot](auto&& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            slot = nullptr;
          } else if constexpr (std::is_same_v<T, double>) {
            // JSON has no notation for NaN or infinity, so these become null.
            slot = std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
          } else if constexpr (std::is_same_v<T, Blob>) {
            slot = base64_encode(v.bytes);
          } else {
            slot = std::move(v);
          }
        },
        cell(i));
  }
  return obj;
}

nlohmann::json QueryResults::to_json() const {
  nlohmann::json arr = nlohmann::json::array();
  for (const QueryRow& row : rows) arr.push_back(row.to_json_value());
  return arr;
}

// Turns three bytes into four characters and pads the last group: "Man" gives "TWFu", "Ma" gives
// "TWE=" and "M" gives "TQ==". Empty input gives an empty string.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned keep a byte of 0x80 or more from being sign-extended into the bits of
    // its neighbours.
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte is left: its upper six bits make the first character and its lower two, followed by
    // zeros, the second. For "M" (77) these are the indexes 19 and 16, "T" and "Q".
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace qlix_lib::core::perf
