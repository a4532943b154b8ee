/*
 * Exercises output-format parsing and the text writers for tables, plain text and JSON. The
 * expected text is mostly written out in full, so a single changed space, dash or line feed fails.
 * Record stands in for a real row type: the renderers ask it for headers, cells, a plain line or a
 * JSON value, and each test decides what it answers. Most tests loop over a local table of cases
 * and name the current one with SCOPED_TRACE, so a failure tells which case broke. Nothing is
 * shared between tests.
 */
#include "utils/output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qlix_lib::utils::output {
namespace {

// A record whose cells and JSON form are given by the test.
class Record final : public TableRow {
 public:
  // Tests that never render JSON leave the last argument out, which gives a null value. json_ is
  // initialised with parentheses because braces around a nlohmann value can wrap it in a
  // one-element array.
  Record(std::vector<std::string> headers, std::vector<std::string> cells, nlohmann::ordered_json json = {})
      : headers_(std::move(headers)), cells_(std::move(cells)), json_(std::move(json)) {}
  std::vector<std::string> headers() const override { return headers_; }
  std::vector<std::string> row() const override { return cells_; }
  // A tab goes in front of a cell only once out holds text, so {"1", "alpha"} gives "1\talpha"
  // with no tab at either end.
  std::string plain_row() const override {
    std::string out;
    for (const std::string& c : cells_) out += (out.empty() ? "" : "\t") + c;
    return out;
  }
  nlohmann::ordered_json to_json() const override { return json_; }

 private:
  // The two lists need not have the same length; the layout test relies on rows with fewer and
  // with more cells than headers.
  std::vector<std::string> headers_, cells_;
  nlohmann::ordered_json json_;
};

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "日本" has six
// bytes, four of them continuations, so it counts as 2. A character that a terminal draws double
// width still counts as one.
size_t display_columns(const std::string& s) {
  size_t n = 0;
  for (const char byte : s) n += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return n;
}

TEST(OutputFormatParse, AnyCaseAcceptedOtherTextKeptInMessage) {
  struct Case {
    const char* text;
    // Empty means that the text must be rejected.
    std::optional<OutputFormat> want;
  };
  // The rejected entries show that matching takes the whole text: a leading space is not trimmed,
  // and "tables" does not pass for starting with "table".
  const Case cases[] = {
      {"table", OutputFormat::Table},
      {"TABLE", OutputFormat::Table},
      {"Json", OutputFormat::Json},
      {"jSoN", OutputFormat::Json},
      {"PLAIN", OutputFormat::Plain},
      {"Yaml", std::nullopt},
      {"", std::nullopt},
      {" json", std::nullopt},
      {"tables", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_output_format(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
      // The printed name of a format must parse back to that same format.
      EXPECT_EQ(parse_output_format(output_format_name(*got)).value(), *got);
    } else {
      ASSERT_FALSE(got.has_value());
      // The message repeats the text as it was typed: "Yaml" keeps its capital although matching
      // ignores case.
      EXPECT_EQ(got.error().message(), std::string("Unknown output format: ") + c.text);
    }
  }
}

// A column is as wide as its longest header or cell, and two spaces separate columns. The last
// column is filled as well, hence the trailing spaces in the expected text. With the 14-character
// serial the first column becomes 14 wide and its rule gets 14 dashes, while "device" stretches
// STATE from 5 to 6.
TEST(OutputTable, LayoutOfColumns) {
  const std::vector<std::string> h = {"SERIAL", "STATE", "MODEL"};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  const Case cases[] = {
      {"cells shorter than headers: columns as wide as the headers",
       {{"a", "b", "c"}, {"dd", "e", ""}},
       "SERIAL  STATE  MODEL\n"
       "------  -----  -----\n"
       "a       b      c    \n"
       "dd      e           \n"},
      {"a longer cell widens its column on every line",
       {{"1WMHH000X00000", "device", "Q3"}, {"x", "y", "z"}},
       "SERIAL          STATE   MODEL\n"
       "--------------  ------  -----\n"
       "1WMHH000X00000  device  Q3   \n"
       "x               y       z    \n"},
      // "héllo wörld" is 11 characters but 13 bytes: the column is 13 wide
      // and each cell is filled to 13 characters.
      {"multi-byte cell widens by its byte length",
       {{"héllo wörld", "ok", "m"}, {"plain", "ok", "m"}},
       "SERIAL         STATE  MODEL\n"
       "-------------  -----  -----\n"
       "héllo wörld    ok     m    \n"
       "plain          ok     m    \n"},
      {"fewer cells give a shorter line, extra cells are dropped",
       {{"only"}, {"a", "b", "c", "extra-long-cell"}},
       "SERIAL  STATE  MODEL\n"
       "------  -----  -----\n"
       "only  \n"
       "a       b      c    \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    for (const auto& r : c.rows) records.emplace_back(h, r);
    auto got = format_list(records, OutputFormat::Table);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    // The same headers and rows given directly to render_table must produce identical text, so
    // both ways in are held to one layout.
    EXPECT_EQ(render_table(h, c.rows), c.want);
  }
}

TEST(OutputTable, MultiByteCellsStayAlignedOnScreen) {
  const std::vector<std::string> h = {"NAME", "PATH"};
  std::vector<Record> records = {Record(h, {"日本", "/a"}), Record(h, {"ascii", "/b"}), Record(h, {"ñ", "/ü"}),
                                 Record(h, {"x", "/c"})};
  auto got = format_list(records, OutputFormat::Table);
  ASSERT_TRUE(got.has_value());
  // Every line, header and rule included, starts its second column at the
  // same character position.
  size_t pos = 0;
  std::optional<size_t> second_column;
  while (pos < got->size()) {
    const size_t end = got->find('\n', pos);
    // Also keeps the loop finite: with no line feed found, end + 1 would wrap round to 0 and start
    // over.
    ASSERT_NE(end, std::string::npos);
    const std::string line = got->substr(pos, end - pos);
    // The first double space ends the text of the first column. This works because no cell here
    // contains two spaces in a row.
    const size_t sep = line.find("  ");
    ASSERT_NE(sep, std::string::npos) << line;
    // Padding and separator run together, so step over all of it. Reading at line.size() yields a
    // null character, which stops the loop on a line that ends in spaces.
    size_t start = sep;
    while (line[start] == ' ') ++start;
    // Measured in characters, since byte offsets differ: on the "日本" line the second column starts
    // at byte 12 but at character 8, as in "NAME" plus four spaces.
    const size_t col = display_columns(line.substr(0, start));
    if (!second_column) second_column = col;
    EXPECT_EQ(col, *second_column) << line;
    pos = end + 1;
  }
  // "日本" is six bytes, so the first column is six wide.
  EXPECT_EQ(got->substr(0, got->find('\n')), "NAME    PATH");
}

TEST(OutputFixedTable, WidthsAlignmentAndRule) {
  struct Case {
    const char* name;
    FixedLayout layout;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  // A layout lists the columns, then the lengths of the dash runs, then an optional separator that
  // replaces the single space. A column is a width and a right-align flag; {} adds no padding. The
  // dash runs do not follow the columns: {11} draws one line under widths 6 and 4 with their
  // space, {8} stops short of the text, and {6, 4} with " | " draws two runs joined by that
  // separator.
  const Case cases[] = {
      {"left-aligned columns padded to their widths, the last one too",
       {{{6}, {4}}, {11}},
       {{"ab", "c"}},
       "NAME   KIND\n"
       "-----------\n"
       "ab     c   \n"},
      {"a right-aligned column and a last column left as it is",
       {{{4}, {6, true}, {}}, {8}},
       {{"x", "1.5 KB", "a.txt"}, {"y", "-", "dir/"}},
       "NAME   KIND SIZE\n"
       "--------\n"
       "x    1.5 KB a.txt\n"
       "y         - dir/\n"},
      {"a longer cell is not cut and pushes the line right",
       {{{3}, {2, true}, {}}, {3}},
       {{"toolong", "12345", "z"}},
       "NAME KIND SIZE\n"
       "---\n"
       "toolong 12345 z\n"},
      // "日本" is two characters: it gets four spaces, as a two-letter cell does.
      {"multi-byte cells are padded by characters",
       {{{6}, {4, true}}, {6, 4}, " | "},
       {{"日本", "ü"}, {"ab", "c"}},
       "NAME   | KIND\n"
       "------ | ----\n"
       "日本     |    ü\n"
       "ab     |    c\n"},
      {"cells beyond the columns are left out; no rows is header and rule",
       {{{2}}, {2}},
       {},
       "NAME\n"
       "--\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three headers are passed every time, so layouts with one or two columns also show that
    // surplus headers are dropped.
    EXPECT_EQ(render_fixed_table(c.layout, {"NAME", "KIND", "SIZE"}, c.rows), c.want);
  }
}

TEST(OutputRender, ListsAndItemsInEveryFormat) {
  const std::vector<std::string> h = {"ID", "NAME"};
  // nlohmann reads a list of pairs that each start with a string as an object, while the lone
  // {"x"} becomes an array.
  const Record one(h, {"1", "alpha"}, {{"id", 1}, {"name", "alpha"}, {"tags", {"x"}}});
  // The empty array is spelled out because an empty brace pair would become null.
  const Record two(h, {"2", "beta"}, {{"id", 2}, {"name", "beta"}, {"tags", nlohmann::ordered_json::array()}});
  struct Case {
    const char* name;
    std::vector<Record> list;
    OutputFormat format;
    std::string want;
  };
  // An empty table has no header line either, because headers come from a record and there is none
  // to ask. JSON still gives a complete document.
  const Case cases[] = {
      {"empty table", {}, OutputFormat::Table, ""},
      {"empty plain", {}, OutputFormat::Plain, ""},
      {"empty json", {}, OutputFormat::Json, "[]"},
      {"plain joins rows without a final line feed", {one, two}, OutputFormat::Plain, "1\talpha\n2\tbeta"},
      {"json keeps member order, two-space indent, no final line feed",
       {one, two},
       OutputFormat::Json,
       "[\n"
       "  {\n"
       "    \"id\": 1,\n"
       "    \"name\": \"alpha\",\n"
       "    \"tags\": [\n"
       "      \"x\"\n"
       "    ]\n"
       "  },\n"
       "  {\n"
       "    \"id\": 2,\n"
       "    \"name\": \"beta\",\n"
       "    \"tags\": []\n"
       "  }\n"
       "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = format_list(c.list, c.format);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }

  struct ItemCase {
    OutputFormat format;
    std::string want;
  };
  // Only the table ends in a line feed; the JSON and plain forms leave that to the caller.
  const ItemCase items[] = {
      {OutputFormat::Table, "ID  NAME \n--  -----\n1   alpha\n"},
      {OutputFormat::Json, "{\n  \"id\": 1,\n  \"name\": \"alpha\",\n  \"tags\": [\n    \"x\"\n  ]\n}"},
      {OutputFormat::Plain, "1\talpha"},
  };
  for (const ItemCase& c : items) {
    SCOPED_TRACE(output_format_name(c.format));
    auto got = format_item(one, c.format);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    // A one-element list renders the same, except JSON wraps it in an array.
    if (c.format != OutputFormat::Json) {
      EXPECT_EQ(format_list(std::vector<Record>{one}, c.format).value(), c.want);
    }
  }
}

TEST(OutputRender, JsonWriterFailureIsAnErrorOnlyForJson) {
  const std::vector<std::string> h = {"PATH"};
  // The byte 0xFF never occurs in valid UTF-8, and nlohmann throws by default when it has to write
  // such a string. The failure must come back as an error value, while table and plain output
  // accept the same cell.
  const Record bad(h, {"/tmp/\xff"}, {{"path", "/tmp/\xff"}});
  for (OutputFormat f : {OutputFormat::Table, OutputFormat::Plain}) {
    EXPECT_TRUE(format_item(bad, f).has_value());
    EXPECT_TRUE(format_list(std::vector<Record>{bad}, f).has_value());
  }
  auto item = format_item(bad, OutputFormat::Json);
  ASSERT_FALSE(item.has_value());
  EXPECT_NE(item.error().message().find("UTF-8"), std::string::npos) << item.error().message();
  auto list = format_list(std::vector<Record>{bad}, OutputFormat::Json);
  ASSERT_FALSE(list.has_value());
  // Putting the record in a list must not alter the message.
  EXPECT_EQ(list.error().message(), item.error().message());
}

}  // namespace
}  // namespace qlix_lib::utils::output
