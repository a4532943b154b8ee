// Request field tables: one table gives the reader, the schema and the
// telemetry form, checked here on a record with every kind of field and on
// the key-input request.
#include "tools/fields.h"

#include <gtest/gtest.h>

#include "tools/input_key.h"

namespace {

namespace fields = qlix_lib::tools::fields;
using nlohmann::json;
using qlix_lib::tools::input::InputKeyRequest;

struct Sample {
  std::string name;
  std::optional<std::uint32_t> count;
  std::uint64_t limit = 0;
  std::int32_t offset = 0;
  std::optional<std::int64_t> since;
  std::vector<std::string> filters;
  std::optional<std::vector<std::int32_t>> coords;
  bool clear = false;
  std::optional<std::string> device_id;

  static const fields::Record<Sample>& fields() {
    static const fields::Record<Sample> table{
        "Sample",
        "A record for the tests.",
        {
            fields::required(&Sample::name, "name", "The name"),
            fields::optional(&Sample::count, "count", "How many"),
            fields::defaulted(&Sample::limit, "limit", "At most", 10),
            fields::required(&Sample::offset, "offset", ""),
            fields::optional(&Sample::since, "since", "From").with_null_default(),
            fields::defaulted(&Sample::filters, "filters", "Filters", std::vector<std::string>{}),
            fields::optional(&Sample::coords, "coords", "Point"),
            fields::defaulted(&Sample::clear, "clear", "Clear first", false),
            fields::optional(&Sample::device_id, "device_id", "Device"),
        }};
    return table;
  }
};

struct Unit {
  static const fields::Record<Unit>& fields() {
    static const fields::Record<Unit> table{"Unit", "No fields.", {}, true};
    return table;
  }
};

std::string decode_error(const std::string& text, std::vector<std::string> duplicates = {}) {
  auto r = fields::decode<Sample>(json::parse(text), duplicates);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(Fields, ReaderFailures) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {R"({"offset":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `offset`"},
      {R"({"name":null,"offset":1})", "invalid type: null, expected a string"},
      {R"({"name":5,"offset":1})", "invalid type: integer 5, expected a string"},
      {R"({"name":"a","offset":1,"count":-1})", "invalid value: integer -1, expected u32"},
      {R"({"name":"a","offset":1,"count":4294967296})", "invalid value: integer 4294967296, expected u32"},
      {R"({"name":"a","offset":1,"count":1.5})", "invalid type: floating point 1.5, expected u32"},
      {R"({"name":"a","offset":1,"count":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"name":"a","offset":2147483648})", "invalid value: integer 2147483648, expected i32"},
      {R"({"name":"a","offset":-2147483649})", "invalid value: integer -2147483649, expected i32"},
      {R"({"name":"a","offset":1,"limit":null})", "invalid type: null, expected u64"},
      {R"({"name":"a","offset":1,"limit":-5})", "invalid value: integer -5, expected u64"},
      {R"({"name":"a","offset":1,"since":9223372036854775808})",
       "invalid value: integer 9223372036854775808, expected i64"},
      {R"({"name":"a","offset":1,"filters":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"a","offset":1,"filters":["x",1]})", "invalid type: integer 1, expected a string"},
      {R"({"name":"a","offset":1,"coords":[1,2.5]})", "invalid type: floating point 2.5, expected i32"},
      {R"({"name":"a","offset":1,"clear":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([1])", "invalid type: sequence, expected struct Sample"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(decode_error(c.args), c.message);
  }
  // A member the parser saw twice fails only when the record knows it.
  EXPECT_EQ(decode_error(R"({"name":"a","offset":1})", {"name"}), "duplicate field `name`");
  EXPECT_EQ(decode_error(R"({"name":"a","offset":1})", {"other"}), "<ok>");
}

TEST(Fields, ReadsValuesDefaultsAndAbsence) {
  auto r = fields::decode<Sample>(json::parse(R"({"name":"n","offset":-3,"count":4294967295,"since":null,
      "coords":[1,-2],"device_id":null,"unknown":{"x":1}})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 4294967295u);
  EXPECT_EQ(r->limit, 10u);  // the reader's default
  EXPECT_EQ(r->offset, -3);
  EXPECT_EQ(r->since, std::nullopt);
  EXPECT_EQ(r->coords, (std::vector<std::int32_t>{1, -2}));
  EXPECT_FALSE(r->clear);
  EXPECT_EQ(r->device_id, std::nullopt);
  EXPECT_EQ(fields::telemetry_json(*r),
            R"({"name":"n","count":4294967295,"limit":10,"offset":-3,"since":null,"filters":[],)"
            R"("coords":[1,-2],"clear":false,"device_id":null})");
}

TEST(Fields, AgentArgumentsRefuseMembersTheRecordDoesNotDefine) {
  // What a configuration file may carry beside its fields is ignored; an
  // agent's call that names an argument the tool does not take (a misspelt
  // "keep_data", a "device_id" the tool has no field for) is refused before
  // anything runs, naming it.
  const auto strict = [](const char* text) {
    const json args = json::parse(text);
    auto r = fields::decode_arguments<Sample>(&args);
    return r ? std::string("<ok>") : r.error().message();
  };
  EXPECT_EQ(strict(R"({"name":"a","offset":1,"deviceId":"S"})"),
            "unknown field `deviceId`, expected one of `name`, `count`, `limit`, `offset`, `since`, `filters`, "
            "`coords`, `clear`, `device_id`");
  EXPECT_EQ(strict(R"({"offset":1,"Name":"a"})"),
            "unknown field `Name`, expected one of `name`, `count`, `limit`, "
            "`offset`, `since`, `filters`, `coords`, `clear`, `device_id`");
  EXPECT_EQ(strict(R"({"name":"a","offset":1,"device_id":null})"), "<ok>");
  EXPECT_EQ(strict(R"({"name":"a"})"), "missing field `offset`");
  EXPECT_FALSE(fields::decode_arguments<Sample>(nullptr));  // required fields are still required
  const json unit_args = json::parse(R"({"x":1})");
  EXPECT_EQ(fields::decode_arguments<Unit>(&unit_args).error().message(),
            "unknown field `x`, this tool takes no arguments");
  const json empty = json::object();
  EXPECT_TRUE(fields::decode_arguments<Unit>(&empty));
  const json key_args = json::parse(R"({"key":"home","keyCount":2})");
  EXPECT_EQ(fields::decode_arguments<InputKeyRequest>(&key_args).error().message(),
            "unknown field `keyCount`, expected one of `key`, `count`, `device_id`");
}

TEST(Fields, SchemaFollowsTheTable) {
  const nlohmann::ordered_json s = fields::schema<Sample>();
  EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s["title"], "Sample");
  EXPECT_EQ(s["description"], "A record for the tests.");
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["required"], nlohmann::ordered_json::array({"name", "offset"}));
  const auto& p = s["properties"];
  EXPECT_EQ(p["name"].dump(), R"({"type":"string","description":"The name"})");
  EXPECT_EQ(p["count"].dump(),
            R"({"type":["integer","null"],"minimum":0,"maximum":4294967295,"description":"How many"})");
  EXPECT_EQ(p["limit"].dump(),
            R"({"type":"integer","minimum":0,"maximum":18446744073709551615,"description":"At most","default":10})");
  EXPECT_EQ(p["offset"].dump(), R"({"type":"integer","minimum":-2147483648,"maximum":2147483647})");
  EXPECT_EQ(p["since"]["default"], nullptr);
  EXPECT_EQ(p["filters"].dump(), R"({"type":"array","items":{"type":"string"},"description":"Filters","default":[]})");
  EXPECT_EQ(p["coords"]["type"], nlohmann::ordered_json::array({"array", "null"}));
  EXPECT_EQ(p["clear"]["default"], false);
}

TEST(Fields, RecordWithoutFields) {
  const nlohmann::ordered_json s = fields::schema<Unit>();
  EXPECT_FALSE(s.contains("properties"));
  EXPECT_FALSE(s.contains("required"));
  EXPECT_TRUE(fields::decode<Unit>(nullptr));
  EXPECT_TRUE(fields::decode<Unit>(json::parse(R"({"x":1})")));
  EXPECT_TRUE(fields::decode<Unit>(json::array()));
  EXPECT_EQ(fields::decode<Unit>(json::parse("[1,2]")).error().message(), "invalid length 2, expected struct Unit");
  EXPECT_EQ(fields::decode<Unit>(json(3)).error().message(), "invalid type: integer 3, expected struct Unit");
  EXPECT_EQ(fields::telemetry_json(Unit{}), "{}");
}

TEST(Fields, InputKeyRequest) {
  auto r = fields::decode<InputKeyRequest>(json::parse(R"({"key":"home"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(fields::telemetry_json(*r), R"({"key":"home","count":null,"device_id":null})");
  EXPECT_EQ(fields::decode<InputKeyRequest>(nullptr).error().message(), "missing field `key`");
  const auto s = fields::schema<InputKeyRequest>();
  EXPECT_EQ(s["title"], "InputKeyRequest");
  EXPECT_EQ(s["required"], nlohmann::ordered_json::array({"key"}));
  EXPECT_EQ(s["properties"]["device_id"]["description"], "Device ID (optional if only one device connected)");
  auto tool = std::move(*r).into_tool();
  EXPECT_EQ(tool.key, "home");
  EXPECT_EQ(tool.count, std::nullopt);
}

}  // namespace
