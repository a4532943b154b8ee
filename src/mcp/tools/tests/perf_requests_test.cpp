// The performance tool requests: defaults applied by the reader, the
// reader's failures, the schemas' required lists and defaults, and the
// telemetry form.
#include "mcp/tools/perf.h"

#include <gtest/gtest.h>

namespace {

namespace fields = qlix_lib::tools::fields;
using namespace qlix_lib::mcp::tools::perf;
using nlohmann::json;

// A decoding failure is recorded with the input text and the reader's message, then a default R is
// returned so that the rest of the test still runs. R must therefore be default-constructible.
template <typename R>
R read(const char* text) {
  auto r = fields::decode<R>(json::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : R{};
}

// Gives the reader's message, or the marker "<ok>" when decoding succeeds. Comparing with
// EXPECT_NE against "<ok>" thus asserts that the input fails without fixing the wording.
template <typename R>
std::string error_of(const char* text) {
  auto r = fields::decode<R>(json::parse(text));
  return r ? std::string("<ok>") : r.error().message();
}

TEST(PerfRequests, DefaultsOfAnEmptyObject) {
  // The default of 10 applies only to an absent key: an explicit 0 stays 0, and the unknown key
  // "extra" is ignored.
  EXPECT_EQ(read<GetTracesRequest>("{}").limit, 10u);
  EXPECT_EQ(read<GetTracesRequest>(R"({"limit":0})").limit, 0u);
  EXPECT_EQ(read<GetTracesRequest>(R"({"limit":5,"extra":true})").limit, 5u);

  const auto t = read<TraceThreadStateRequest>(R"({"utid":7})");
  EXPECT_EQ(t.utid, 7);
  EXPECT_EQ(t.start_ts, 0);
  // The open end of the range is 10^18, which still fits a signed 64-bit integer (the maximum is
  // about 9.22 * 10^18).
  EXPECT_EQ(t.end_ts, 1000000000000000000);
  EXPECT_FALSE(t.session_id);

  const auto c = read<CapturePerfettoTraceRequest>("{}");
  EXPECT_FALSE(c.mode || c.duration_ms || c.app || c.output_name);
  EXPECT_FALSE(c.gpu_render_stage || c.xr_runtime || c.vulkan_layer || c.extended_scheduling);
  // These two switches default to on, unlike the four above, so a reader that merely zeroed the
  // record would fail here.
  EXPECT_TRUE(c.gpu_metrics && c.cpu_scheduling);
  // For an optional field null means the same as leaving the key out.
  EXPECT_FALSE(read<CapturePerfettoTraceRequest>(R"({"duration_ms":null})").duration_ms);

  // The explicit false must win over the default of true, while the absent cpu_scheduling keeps
  // its default. The start request has no duration field, so duration_ms is skipped here as an
  // unknown key.
  const auto s = read<StartPerfettoCaptureRequest>(R"({"mode":"custom","gpu_metrics":false,"duration_ms":9})");
  EXPECT_EQ(s.mode, "custom");
  EXPECT_TRUE(s.cpu_scheduling);
  EXPECT_FALSE(s.gpu_metrics || s.gpu_render_stage || s.xr_runtime || s.vulkan_layer || s.extended_scheduling);

  const auto g = read<GetGpuCountersRequest>(R"({"start_ts":[1,2],"end_ts":[3]})");
  EXPECT_EQ(g.start_ts, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(g.end_ts, (std::vector<std::int64_t>{3}));
  // An empty string counts as present; the missing-field error is for an absent key.
  EXPECT_EQ(read<RunSqlQueryRequest>(R"({"query":""})").query, "");
}

TEST(PerfRequests, ReaderFailures) {
  EXPECT_EQ(error_of<RunSqlQueryRequest>("{}"), "missing field `query`");
  EXPECT_EQ(error_of<HexToDatetimeRequest>("{}"), "missing field `hex_str`");
  EXPECT_EQ(error_of<TraceThreadStateRequest>("{}"), "missing field `utid`");
  EXPECT_EQ(error_of<GetGpuCountersRequest>(R"({"start_ts":[]})"), "missing field `end_ts`");
  EXPECT_EQ(error_of<StopPerfettoCaptureRequest>(R"({"pid":12})"), "missing field `output_name`");
  EXPECT_EQ(error_of<StopPerfettoCaptureRequest>(R"({"pid":-1,"output_name":"x"})"),
            "invalid value: integer -1, expected u32");
  // 4294967296 is 2^32, one more than a u32 can hold; a plain cast would turn it into 0.
  EXPECT_EQ(error_of<CapturePerfettoTraceRequest>(R"({"duration_ms":4294967296})"),
            "invalid value: integer 4294967296, expected u32");
  EXPECT_EQ(error_of<GetTracesRequest>(R"({"limit":-3})"), "invalid value: integer -3, expected u64");
  // 2^64 - 1 is a valid unsigned JSON integer but lies above the i64 maximum; a cast would yield
  // -1.
  EXPECT_EQ(error_of<TraceThreadStateRequest>(R"({"utid":18446744073709551615})"),
            "invalid value: integer 18446744073709551615, expected i64");
  // Null is a wrong type where the type admits none.
  EXPECT_NE(error_of<GetTracesRequest>(R"({"limit":null})"), "<ok>");
  // A switch with a default is still a plain boolean, so null does not select the default.
  EXPECT_NE(error_of<CapturePerfettoTraceRequest>(R"({"gpu_metrics":null})"), "<ok>");
  // A fraction is refused, not truncated to 1.
  EXPECT_NE(error_of<GetTracesRequest>(R"({"limit":1.5})"), "<ok>");
  // Array elements are checked one by one. The empty end_ts is valid, so the failure comes from
  // the 1.5.
  EXPECT_NE(error_of<GetGpuCountersRequest>(R"({"start_ts":[1.5],"end_ts":[]})"), "<ok>");
  EXPECT_NE(error_of<AnalyzeTraceRequest>(R"({"session_id":3})"), "<ok>");
}

TEST(PerfRequests, SchemasAndTelemetry) {
  // Tells a schema without the "required" key ("none") from one that carries an empty list, which
  // would dump as "[]".
  const auto required_of = [](const fields::OrderedJson& s) {
    return s.contains("required") ? s["required"].dump() : std::string("none");
  };
  EXPECT_EQ(required_of(fields::schema<GetTracesRequest>()), "none");
  EXPECT_EQ(required_of(fields::schema<RunSqlQueryRequest>()), R"(["query"])");
  EXPECT_EQ(required_of(fields::schema<GetGpuCountersRequest>()), R"(["start_ts","end_ts"])");
  EXPECT_EQ(required_of(fields::schema<StopPerfettoCaptureRequest>()), R"(["pid","output_name"])");
  EXPECT_EQ(required_of(fields::schema<CapturePerfettoTraceRequest>()), "none");

  const auto cap = fields::schema<CapturePerfettoTraceRequest>();
  EXPECT_EQ(cap["description"], "Request parameters for capture_perfetto_trace tool.");
  std::vector<std::string> names;
  // The ordered JSON type keeps insertion order, so the compare below checks the order of the
  // properties as well as their names.
  for (const auto& [k, v] : cap["properties"].items()) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"mode", "duration_ms", "app", "output_name", "gpu_render_stage", "gpu_metrics",
                                      "cpu_scheduling", "xr_runtime", "vulkan_layer", "extended_scheduling"}));
  EXPECT_EQ(cap["properties"]["gpu_metrics"]["default"], true);
  EXPECT_EQ(cap["properties"]["vulkan_layer"]["default"], false);
  // An optional field has no "default" key in the schema, whereas a switch publishes its true or
  // false.
  EXPECT_FALSE(cap["properties"]["duration_ms"].contains("default"));
  EXPECT_EQ(fields::schema<StartPerfettoCaptureRequest>()["properties"].size(), 9u);  // no duration
  const auto tts = fields::schema<TraceThreadStateRequest>();
  EXPECT_EQ(tts["properties"]["end_ts"]["default"], 1000000000000000000);
  EXPECT_EQ(fields::schema<GetTracesRequest>()["properties"]["limit"]["default"], 10);

  // An unset optional is written as null in its declared place, so session_id comes first even
  // though only focus was given.
  EXPECT_EQ(fields::telemetry_json(read<AnalyzeTraceRequest>(R"({"focus":"frames"})")),
            R"({"session_id":null,"focus":"frames"})");
  EXPECT_EQ(fields::telemetry_json(read<TraceThreadStateRequest>(R"({"utid":3})")),
            R"({"session_id":null,"utid":3,"start_ts":0,"end_ts":1000000000000000000})");
}

}  // namespace
