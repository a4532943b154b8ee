#include "core/perf/messages.h"

#include <cmath>
#include <cstring>

namespace qlix_lib::core::perf {

namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// A cursor over one message. Every read checks the bounds first.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool done() const { return p_ == end_; }

  bool varint(std::uint64_t& out) {
    // Fast path: one byte.
    if (p_ < end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    std::uint64_t v = 0;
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
    if (end_ - p_ < 8) return false;
    std::memcpy(&out, p_, 8);  // little-endian hosts only (x86-64, arm64)
    p_ += 8;
    return true;
  }

  bool bytes(std::string_view& out) {
    std::uint64_t n;
    if (!varint(n) || n > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return true;
  }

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
    if (!inner.varint(v)) return false;
    out.push_back(static_cast<T>(v));
  }
  return true;
}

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

Expected<CellsBatch, std::string> decode_cells_batch(std::string_view bytes) {
  CellsBatch b;
  Reader r(bytes);
  while (!r.done()) {
    std::uint32_t field, wire;
    if (!tag(r, field, wire)) return unexpected(std::string("invalid tag in CellsBatch"));
    bool ok = true;
    std::uint64_t v = 0;
    switch (field) {
      case 1: ok = repeated_varint(r, wire, b.cells); break;
      case 2: ok = repeated_varint(r, wire, b.varint_cells); break;
      case 3: ok = repeated_double(r, wire, b.float64_cells); break;
      case 4: ok = wire == kLen && string_field(r, wire, b.blob_cells.emplace_back()); break;
      case 5: ok = string_field(r, wire, b.string_cells.emplace()); break;
      case 6:
        ok = scalar_varint(r, wire, v);
        b.is_last_batch = v != 0;
        break;
      default: ok = r.skip(wire); break;
    }
    if (!ok) return unexpected("invalid field " + std::to_string(field) + " in CellsBatch");
  }
  return b;
}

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

template <typename T>
void put_repeated_varint(std::string& out, std::uint32_t field, const std::vector<T>& values, bool packed) {
  if (values.empty()) return;
  if (packed) {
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
      case 2: ok = string_field(r, wire, out.error.emplace()); break;
      default: ok = r.skip(wire); break;
    }
    if (!ok) return unexpected("invalid field " + std::to_string(field) + " in AppendTraceDataResult");
  }
  return out;
}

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

QueryResults parse_query_result(QueryResult result) {
  QueryResults out;
  auto columns = std::make_shared<const std::vector<std::string>>(std::move(result.column_names));
  out.columns = columns;
  const size_t n = columns->size();
  if (n == 0) return out;
  size_t total_cells = 0;
  for (const CellsBatch& b : result.batch) total_cells += b.cells.size();
  out.rows.reserve(total_cells / n);
  for (CellsBatch& b : result.batch) {
    // The NUL-terminated string cells, as views into the batch's text.
    std::vector<std::string_view> pieces;
    if (b.string_cells) {
      std::string_view all = *b.string_cells;
      size_t start = 0;
      for (size_t at = all.find('\0'); at != std::string_view::npos; at = all.find('\0', start)) {
        pieces.push_back(all.substr(start, at - start));
        start = at + 1;
      }
      if (start < all.size()) pieces.push_back(all.substr(start));
    }
    // The complete rows of one batch share one block of cells; a partial
    // row at the end of the batch is dropped.
    const size_t complete = b.cells.size() / n * n;
    if (complete == 0) continue;
    auto store = std::make_shared<std::vector<CellValue>>();
    store->reserve(complete);
    size_t vi = 0, fi = 0, si = 0, bi = 0;
    for (size_t c = 0; c < complete; ++c) {
      switch (b.cells[c]) {
        case kCellVarint: store->emplace_back(vi < b.varint_cells.size() ? b.varint_cells[vi++] : std::int64_t{0}); break;
        case kCellFloat64: store->emplace_back(fi < b.float64_cells.size() ? b.float64_cells[fi++] : 0.0); break;
        case kCellString:
          store->emplace_back(std::in_place_type<std::string>, si < pieces.size() ? pieces[si++] : std::string_view());
          break;
        case kCellBlob: store->emplace_back(bi < b.blob_cells.size() ? Blob{std::move(b.blob_cells[bi++])} : Blob{}); break;
        default: store->emplace_back(std::monostate{}); break;
      }
    }
    std::shared_ptr<const std::vector<CellValue>> shared = std::move(store);
    for (size_t start = 0; start < complete; start += n) out.rows.emplace_back(shared, start, n, columns);
  }
  return out;
}

const CellValue* QueryRow::get(std::string_view name) const {
  const std::vector<std::string>& cols = *columns_;
  for (size_t i = 0; i < cols.size() && i < size_; ++i) {
    if (cols[i] == name) return &(*store_)[begin_ + i];
  }
  return nullptr;
}

std::optional<std::int64_t> QueryRow::get_int(std::string_view name) const {
  const CellValue* c = get(name);
  if (c == nullptr) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(c)) return *v;
  return std::nullopt;
}

std::optional<double> QueryRow::get_float(std::string_view name) const {
  const CellValue* c = get(name);
  if (c == nullptr) return std::nullopt;
  if (const auto* v = std::get_if<double>(c)) return *v;
  return std::nullopt;
}

std::optional<std::string> QueryRow::get_text(std::string_view name) const {
  const CellValue* c = get(name);
  if (c == nullptr) return std::nullopt;
  if (const auto* v = std::get_if<std::string>(c)) return *v;
  return std::nullopt;
}

nlohmann::json QueryRow::to_json_value() const {
  nlohmann::json obj = nlohmann::json::object();
  const std::vector<std::string>& cols = *columns_;
  for (size_t i = 0; i < cols.size() && i < size_; ++i) {
    nlohmann::json& slot = obj[cols[i]];
    std::visit(
        [&slot](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            slot = nullptr;
          } else if constexpr (std::is_same_v<T, double>) {
            slot = std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
          } else if constexpr (std::is_same_v<T, Blob>) {
            slot = base64_encode(v.bytes);
          } else {
            slot = v;
          }
        },
        (*store_)[begin_ + i]);
  }
  return obj;
}

nlohmann::json QueryResults::to_json() const {
  nlohmann::json arr = nlohmann::json::array();
  for (const QueryRow& row : rows) arr.push_back(row.to_json_value());
  return arr;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace qlix_lib::core::perf
