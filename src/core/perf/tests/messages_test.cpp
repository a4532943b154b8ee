/*
 * Checks the binary encoding of query arguments and query results and how results become rows.
 * Tests build a QueryResult by hand, encode it and read it back by two roads: decode_query_result
 * followed by parse_query_result, or decode_query_rows, which goes straight to rows. decode_both
 * runs both roads over packed and unpacked bytes, so one expectation is checked four times. In a
 * batch, cells holds one kind code per cell, while the values sit in a separate list per kind and
 * are consumed in order. Some tests write bytes by hand to reach malformed or unknown input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/perf/messages.h"

namespace qlix_lib::core::perf {
namespace {

QueryResult result_of(std::vector<std::string> columns, std::vector<CellsBatch> batches) {
  QueryResult r;
  r.column_names = std::move(columns);
  r.batch = std::move(batches);
  return r;
}

// Round trip through the wire in both encodings, then into rows by both
// roads: the wire form then rows, and straight into rows.
std::vector<QueryResults> decode_both(const QueryResult& r) {
  // Holds four results when all goes well: two from the packed bytes, then two from the unpacked
  // ones. A failed decode records a test failure and is left out, so the caller's loop then runs
  // fewer times.
  std::vector<QueryResults> out;
  for (bool packed : {true, false}) {
    const std::string bytes = encode_query_result(r, packed);
    auto decoded = decode_query_result(bytes);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
    if (decoded) out.push_back(parse_query_result(*decoded));
    // Starts non-empty so that the check below shows decode_query_rows clearing it when the reply
    // carries no error.
    std::string error = "stale";
    auto direct = decode_query_rows(bytes, error);
    EXPECT_TRUE(direct) << (direct ? "" : direct.error());
    EXPECT_EQ(error, "");
    if (direct) out.push_back(std::move(*direct));
  }
  return out;
}

TEST(MessagesTest, QueryArgsBytes) {
  EXPECT_EQ(encode_query_args({"SELECT 1", std::nullopt}), std::string("\x0a\x08SELECT 1", 10));
  // Empty SQL is still written, as field 1 with length 0, and the second text goes into field 3
  // (tag 0x1a is 3 * 8 + 2). The explicit size 5 keeps the zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(encode_query_args({"", std::string("t")}), std::string("\x0a\x00\x1a\x01t", 5));
  // A long text takes a two-byte length.
  const std::string sql(200, 'x');
  // The low seven bits of 200 are 72 and go first with the continuation bit, 72 + 128 = 0xc8; the
  // remaining 1 follows.
  EXPECT_EQ(encode_query_args({sql, std::nullopt}).substr(0, 3), std::string("\x0a\xc8\x01", 3));
}

TEST(MessagesTest, IntegerRowsPackedAndUnpacked) {
  CellsBatch b;
  // Kind 2 takes its value from varint_cells. Two columns cut the four cells into the rows (10, 5)
  // and (20, 7); the JSON shows dur first because its keys come out sorted.
  b.cells = {2, 2, 2, 2};
  b.varint_cells = {10, 5, 20, 7};
  for (const QueryResults& rows : decode_both(result_of({"ts", "dur"}, {b}))) {
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.to_json().dump(), R"([{"dur":5,"ts":10},{"dur":7,"ts":20}])");
    EXPECT_EQ(rows.rows[1].get_int("ts"), 20);
    EXPECT_FALSE(rows.rows[1].get("TS"));  // names match byte for byte
  }
}

TEST(MessagesTest, PartialRowsNeverContinueIntoTheNextBatch) {
  CellsBatch first;
  // The third cell, with value 3, has no partner for column b and is dropped. The next batch
  // begins again at column a with 4.
  first.cells = {2, 2, 2};  // one row and a half
  first.varint_cells = {1, 2, 3};
  CellsBatch second;
  second.cells = {2, 2};
  second.varint_cells = {4, 5};
  for (const QueryResults& rows : decode_both(result_of({"a", "b"}, {first, second}))) {
    EXPECT_EQ(rows.to_json().dump(), R"([{"a":1,"b":2},{"a":4,"b":5}])");
  }
  // No columns: no rows whatever the batches hold.
  EXPECT_TRUE(parse_query_result(result_of({}, {first})).rows.empty());
}

TEST(MessagesTest, EveryCellKindAndMissingValues) {
  CellsBatch b;
  const double inf = std::numeric_limits<double>::infinity();
  // One row of twelve cells. Kind 1 is null, 2 integer, 3 float, 4 text and 5 blob; 0 and 9 have
  // no value list and become null. The last two cells ask for a second integer and a second blob
  // where each list holds one, and get 0 and an empty blob.
  b.cells = {1, 2, 3, 4, 5, 3, 3, 4, 0, 9, 2, 5};
  b.varint_cells = {-42};
  b.float64_cells = {1.5, inf, std::nan("")};
  b.string_cells = std::string("a\0\0", 3);
  b.blob_cells = {"abc"};
  for (const QueryResults& rows : decode_both(
           result_of({"n", "i", "f", "s", "blob", "inf", "nan", "empty", "invalid", "other", "i0", "b0"}, {b}))) {
    ASSERT_EQ(rows.rows.size(), 1u);
    // JSON has no infinity or NaN, so both print as null; the blob abc prints as Base64.
    EXPECT_EQ(rows.rows[0].to_json_value().dump(),
              R"({"b0":"","blob":"YWJj","empty":"","f":1.5,"i":-42,"i0":0,"inf":null,"invalid":null,"n":null,)"
              R"("nan":null,"other":null,"s":"a"})");
    EXPECT_EQ(rows.rows[0].get_float("f"), 1.5);
    EXPECT_FALSE(rows.rows[0].get_int("f"));  // the kind must match
    EXPECT_EQ(rows.rows[0].get_text("empty"), "");
  }
}

TEST(MessagesTest, StringCellsSplitAtNul) {
  CellsBatch b;
  b.cells = {4, 4, 4, 4, 4, 4};
  // Two pieces for six text cells: "a" and an empty one. The other four cells find nothing left
  // and read as empty text.
  b.string_cells = std::string("a\0\0", 3);
  CellsBatch unterminated;
  unterminated.cells = {4, 4, 4};
  unterminated.string_cells = std::string("bc\0de", 5);
  for (const QueryResults& rows : decode_both(result_of({"x", "y", "z"}, {b, unterminated}))) {
    ASSERT_EQ(rows.rows.size(), 3u);
    EXPECT_EQ(rows.rows[0].get_text("x"), "a");
    EXPECT_EQ(rows.rows[0].get_text("y"), "");
    EXPECT_EQ(rows.rows[0].get_text("z"), "");  // none left: empty text
    EXPECT_EQ(rows.rows[1].get_text("x"), "");
    // The last piece of a batch needs no NUL; the next batch starts afresh.
    EXPECT_EQ(rows.rows[2].get_text("x"), "bc");
    EXPECT_EQ(rows.rows[2].get_text("y"), "de");
    EXPECT_EQ(rows.rows[2].get_text("z"), "");
  }
}

TEST(MessagesTest, StringsSurviveTheBlobsThatFollowThem) {
  // Texts and blobs past any small-buffer size, interleaved, so the blobs
  // grow the shared text while the batch's strings are still being split.
  CellsBatch b;
  // Three columns make two rows, (one, 300 bytes, two) and (three, 900 bytes, four), so in each
  // row a blob is read between two texts.
  b.cells = {4, 5, 4, 4, 5, 4};
  const std::string one(40, 'a'), two(50, 'b'), three(60, 'c'), four(70, 'd');
  b.string_cells = one + '\0' + two + '\0' + three + '\0' + four + '\0';
  b.blob_cells = {std::string(300, 'x'), std::string(900, 'y')};
  for (const QueryResults& rows : decode_both(result_of({"s", "b", "t"}, {b}))) {
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0].get_text("s"), one);
    EXPECT_EQ(rows.rows[0].cell(1), CellValue(Blob{std::string(300, 'x')}));
    EXPECT_EQ(rows.rows[0].get_text("t"), two);
    EXPECT_EQ(rows.rows[1].get_text("s"), three);
    EXPECT_EQ(rows.rows[1].cell(1), CellValue(Blob{std::string(900, 'y')}));
    EXPECT_EQ(rows.rows[1].get_text("t"), four);
  }
}

TEST(MessagesTest, LastBatchFlagIsKeptButDoesNotEndTheRows) {
  CellsBatch last;
  last.cells = {2};
  last.varint_cells = {1};
  last.is_last_batch = true;
  CellsBatch after;
  after.cells = {2};
  after.varint_cells = {2};
  const QueryResult r = result_of({"n"}, {last, after});
  auto wire = decode_query_result(encode_query_result(r));
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->batch.size(), 2u);
  EXPECT_TRUE(wire->batch[0].is_last_batch);
  EXPECT_FALSE(wire->batch[1].is_last_batch);
  // A reader that stopped at the flag would lose the row with 2.
  for (const QueryResults& rows : decode_both(r)) EXPECT_EQ(rows.to_json().dump(), R"([{"n":1},{"n":2}])");
}

TEST(MessagesTest, CutReplyDecodesOnlyWhenCutBetweenFields) {
  CellsBatch b;
  b.cells = {2, 4};
  b.varint_cells = {300};
  b.string_cells = std::string("s\0", 2);
  b.is_last_batch = true;
  const std::string columns = encode_query_result(result_of({"n", "s"}, {}));
  const std::string whole = encode_query_result(result_of({"n", "s"}, {b}));
  // Column names are encoded before the batch, so the sizes of the shorter messages are also cut
  // positions in the whole one.
  ASSERT_EQ(whole.substr(0, columns.size()), columns);
  // Boundaries: nothing, after the first column name, after both names.
  const std::size_t first_name = encode_query_result(result_of({"n"}, {})).size();
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string_view cut = std::string_view(whole).substr(0, n);
    const bool boundary = n == 0 || n == first_name || n == columns.size();
    // Bytes that stop between two fields form a valid shorter message, so decoding succeeds there
    // with fewer fields. A cut inside a field leaves a tag or a length without the bytes it
    // announces and must fail.
    EXPECT_EQ(static_cast<bool>(decode_query_result(cut)), boundary);
    std::string error;
    auto rows = decode_query_rows(cut, error);
    ASSERT_EQ(static_cast<bool>(rows), boundary);
    if (rows) {
      EXPECT_TRUE(rows->rows.empty());  // the batch is never half-read
    }
  }
  std::string error;
  auto rows = decode_query_rows(whole, error);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->to_json().dump(), R"([{"n":300,"s":"s"}])");
}

TEST(MessagesTest, DirectDecodeTakesColumnsAfterBatchesAndReportsTheError) {
  CellsBatch b;
  b.cells = {2, 4, 2, 4};
  b.varint_cells = {1, 2};
  b.string_cells = std::string("one\0two\0", 8);
  // The batch first, the column names after it.
  std::string bytes = encode_query_result(result_of({}, {b}));
  // Joining two encoded messages merges them, keeping the repeated fields of both. Rows can be
  // built only once the names are known, which here is after the batch has been passed.
  bytes += encode_query_result(result_of({"n", "s"}, {}));
  std::string error;
  auto rows = decode_query_rows(bytes, error);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->to_json().dump(), R"([{"n":1,"s":"one"},{"n":2,"s":"two"}])");

  QueryResult failed = result_of({"n", "s"}, {b});
  failed.error = "no such table: x";
  auto none = decode_query_rows(encode_query_result(failed), error);
  // The call succeeds because the bytes are well formed. The failure of the query arrives in
  // error, and the batch sent along with it yields no rows.
  ASSERT_TRUE(none);
  EXPECT_EQ(error, "no such table: x");
  EXPECT_TRUE(none->rows.empty());
}

TEST(MessagesTest, RowsOutliveTheirResultCopies) {
  CellsBatch b;
  b.cells = {4};
  b.string_cells = std::string("kept\0", 5);
  QueryResults copy;
  {
    std::string error;
    // The encoded bytes are a temporary that ends with this statement, and rows ends with the
    // block, so the copy must not depend on either.
    auto rows = decode_query_rows(encode_query_result(result_of({"s"}, {b})), error);
    ASSERT_TRUE(rows);
    copy = *rows;
  }
  ASSERT_EQ(copy.rows.size(), 1u);
  EXPECT_EQ(copy.rows.front().get_text("s"), "kept");
  EXPECT_EQ(copy.rows.front().cell(0), CellValue(std::string("kept")));
}

TEST(MessagesTest, RepeatedColumnNameKeepsLaterValue) {
  CellsBatch b;
  b.cells = {2, 2};
  b.varint_cells = {1, 2};
  auto rows = parse_query_result(result_of({"x", "x"}, {b}));
  // Both columns are written under one key, so the second value, 2, replaces the first.
  EXPECT_EQ(rows.rows[0].to_json_value().dump(), R"({"x":2})");
  EXPECT_EQ(rows.rows[0].get_int("x"), 1);  // lookup takes the first column
}

TEST(MessagesTest, ScalarFieldsAndUnknownFieldsSkipped) {
  QueryResult r = result_of({"c"}, {});
  r.error = "no such table: x";
  r.statement_count = 3;
  r.statement_with_output_count = 1;
  r.last_statement_sql = "SELECT 1";
  std::string bytes = encode_query_result(r);
  bytes += std::string("\x78\x05", 2);                                   // field 15 varint
  // Field 16 with wire type 1 has the tag 16 * 8 + 1 = 129, which takes two bytes, 0x81 0x01.
  // Skipping must then pass over eight bytes here and four in the next line.
  bytes += std::string("\x81\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10);  // field 16 fixed64
  bytes += std::string("\x85\x01\x01\x02\x03\x04", 6);                   // field 16 fixed32
  auto d = decode_query_result(bytes);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->error, "no such table: x");
  EXPECT_EQ(d->statement_count, 3u);
  EXPECT_EQ(d->last_statement_sql, "SELECT 1");

  auto a = decode_append_trace_data_result(encode_append_trace_data_result({1234, std::string("")}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->total_bytes_parsed, 1234);
  EXPECT_EQ(a->error, "");
}

TEST(MessagesTest, HostileInputFailsCleanly) {
  CellsBatch b;
  b.cells = {2};
  b.varint_cells = {300};
  const std::string good = encode_query_result(result_of({"c"}, {b}));
  // Every truncation of a valid message either fails or decodes a prefix; none reads past the end.
  std::string error;
  for (size_t n = 0; n < good.size(); ++n) {
    (void)decode_query_result(std::string_view(good).substr(0, n));
    (void)decode_query_rows(std::string_view(good).substr(0, n), error);
  }
  // The entries break the wire format in different ways: a wrong wire type for a known field, a
  // length of 5 with 2 bytes left, a group, field number 0, an integer of eleven bytes where ten
  // is the limit, and 7 bytes of doubles, which is no multiple of 8. The explicit sizes keep zero
  // bytes, and the split literals stop a following letter from being read as part of a hex escape.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"column name as varint", std::string("\x08\x01", 2)},
      {"error as fixed32", std::string("\x15\x00\x00\x00\x00", 5)},
      {"length beyond the end", std::string("\x0a\x05"
                                            "ab",
                                            4)},
      {"group", std::string("\x0b", 1)},
      {"field zero", std::string("\x00\x00", 2)},
      {"overlong varint", std::string("\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"packed doubles of 7 bytes", std::string("\x1a\x09\x1a\x07\x00\x00\x00\x00\x00\x00\x00", 11)},
      {"batch string_cells as varint", std::string("\x1a\x02\x28\x01", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode_query_result(c.bytes));
    std::string why;
    EXPECT_FALSE(decode_query_rows(c.bytes, why));
    // The same fault behind a column name, so the rows are built.
    EXPECT_FALSE(decode_query_rows(std::string("\x0a\x01"
                                               "c",
                                               3) +
                                       c.bytes,
                                   why));
  }
  EXPECT_FALSE(decode_append_trace_data_result(std::string("\x0a\x00", 2)));  // int64 as bytes
}

TEST(MessagesTest, Base64) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  // The last input gives "/" characters, which belong to the standard alphabet and not the URL
  // one. Its fourth byte is left over after a group of three, hence two padding signs.
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);
}

}  // namespace
}  // namespace qlix_lib::core::perf
