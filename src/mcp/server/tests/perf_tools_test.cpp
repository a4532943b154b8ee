// The performance tools as the server routes them: the gate, the trace
// listing and time texts, session-id checks, the context choice, the
// unknown-mode text, the path-free telemetry forms, and the analysis road on
// the trace processor stand-in.
#include "mcp/server/perf_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/perf/prompt.h"
#include "core/perf/tests/perf_test_support.h"
#include "mcp/server/server.h"

namespace qlix_lib::mcp::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test makes a server with `server()` and drives tools by name through `call()`, so routing,
// parameter parsing and the handler are exercised together. The trace store the tools look in
// belongs to `env_`; a test fills it with `touch()` or `env_.store()` before the call that should
// see the files.
class PerfToolsTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the variable is in place before any server is made.
  void SetUp() override { env_.env().set("QLIX_DISABLE_TELEMETRY", "1"); }

  // `disabled` goes to `NuvikServer::make` as its last argument; the gate test passes true, the
  // others keep the default.
  static std::unique_ptr<NuvikServer> server(bool disabled = false) {
    auto s = NuvikServer::make(config::Config{}, false, disabled);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // Calls `tool` through its route; the RPC error message, or the body's text.
  static BodyResult call(NuvikServer& s, const std::string& tool, const json& args) {
    // Both kinds of failure end up in one BodyResult: a handler's RPC error becomes text such as
    // "rpc -32602: ..." with `is_error` set, while a tool's own failure text comes back unchanged.
    // The "rpc " prefix lets a test tell a refused parameter from a tool that ran and failed.
    const Route* r = s.tool_router().route(tool);
    EXPECT_NE(r, nullptr) << tool;
    // EXPECT_NE records the failure but goes on, and a fatal ASSERT cannot be used in a function
    // that returns a value, so the null route has to be caught here.
    if (r == nullptr) return {true, "<no route>"};
    CallContext ctx;
    // The context holds only a pointer, so `args` must outlive the handler call; a temporary
    // passed to `call` lives until the caller's full expression ends.
    ctx.arguments = &args;
    auto out = r->handler(s, ctx);
    if (!out) return {true, "rpc " + std::to_string(out.error().code) + ": " + out.error().message};
    return *out;
  }
  // The temporary stream closes at the end of the statement, so the file is complete and has its
  // time before the next line runs. The content is no real trace, which is enough for a listing.
  void touch(const std::string& name) { std::ofstream(env_.traces() / name) << "x"; }

  // GoogleTest builds a new fixture for each test, so each gets its own PerfEnv; the checks that
  // expect an empty store depend on that.
  core::perf::testing::PerfEnv env_;
};

// Each tool is paired with the least arguments that pass its parameter check. A missing required
// field would answer an RPC error before the gate is reached, so a tool that gains a required
// parameter needs it added here too.
const std::vector<std::pair<std::string, json>>& every_tool() {
  static const std::vector<std::pair<std::string, json>> t = {
      {"get_traces", json::object()},
      {"hex_to_datetime", {{"hex_str", "0"}}},
      {"load_trace_for_analysis", json::object()},
      {"run_sql_query", {{"query", "select 1"}}},
      {"analyze_trace", json::object()},
      {"trace_thread_state", {{"utid", 1}}},
      {"get_counter_for_gpu_frames", {{"start_ts", {1}}, {"end_ts", {2}}}},
      {"get_perfetto_context", json::object()},
      {"capture_perfetto_trace", json::object()},
      {"start_perfetto_capture", json::object()},
      {"stop_perfetto_capture", {{"pid", 1}, {"output_name", "x"}}},
  };
  return t;
}

TEST_F(PerfToolsTest, DisabledToolsAnswerTheGateText) {
  // The tools stay routable while disabled: with no route, `call` would answer "<no route>" and
  // not the gate text.
  auto s = server(true);
  for (const auto& [tool, args] : every_tool()) {
    SCOPED_TRACE(tool);
    const BodyResult r = call(*s, tool, args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, kPerfToolsDisabled);
  }
  // Parameters are still checked first.
  EXPECT_EQ(call(*s, "run_sql_query", json::object()).text,
            "rpc -32602: failed to deserialize parameters: missing field `query`");
}

TEST_F(PerfToolsTest, GetTracesListsNewestNamesOrTheEmptyObject) {
  auto s = server();
  const std::string none =
      "{\"count\":0,\"message\":\"No trace files found.\",\"next_steps\":[\"Capture a new trace: use "
      "capture_perfetto_trace (requires a connected Trelk device)\",\"Load an existing .pftrace file: use "
      "load_trace_for_analysis with a session_id\",\"Check device connection: use device_list\"],\"traces\":[]}";
  // Has to come before the first `touch`, while the store is still empty.
  EXPECT_EQ(call(*s, "get_traces", json::object()).text, none);
  touch("65F0A000_capture.pftrace");
  touch("65F0A1B2_capture.pftrace");
  // This file and the next must stay out of the listing: one has another extension, the other only
  // contains ".pftrace" in the middle of its name.
  touch("notes.txt");
  touch("old.pftrace.bak");
  // Newest first by the files' times, whatever the names say (regression:
  // the names decided, so a named or renamed trace was listed out of its
  // time and the first entry was not the trace analyze_trace takes).
  const auto t = fs::last_write_time(env_.traces() / "65F0A000_capture.pftrace");
  // Makes time order and name order disagree: 65F0A1B2 is the larger hex value but is now an hour
  // older, so sorting by name would put it first and fail the check below.
  fs::last_write_time(env_.traces() / "65F0A1B2_capture.pftrace", t - std::chrono::hours(1));
  const BodyResult r = call(*s, "get_traces", json::object());
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "[\n  \"65F0A000_capture\",\n  \"65F0A1B2_capture\"\n]");
  // The limit cuts the list after sorting, so the one entry left is the newest.
  EXPECT_EQ(call(*s, "get_traces", {{"limit", 1}}).text, "[\n  \"65F0A000_capture\"\n]");
  // Regression: a limit of 0 answered "No trace files found." over this store.
  const BodyResult zero = call(*s, "get_traces", {{"limit", 0}});
  EXPECT_TRUE(zero.is_error);
  EXPECT_EQ(zero.text, "Invalid limit: 0; the limit must be at least 1");
}

TEST_F(PerfToolsTest, HexToDatetimeTexts) {
  auto s = server();
  // The digits before the underscore are read as hex seconds since 1970 in UTC: 65F0A1B2 is
  // 1710268850, which gives 18:40:50 on 2024-03-12. A minus sign is accepted, so -1 is one second
  // before the epoch. A leading underscore leaves no digits, and an "0x" prefix is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"65F0A1B2_capture", "2024-03-12T18:40:50+00:00"},
      {"0", "1970-01-01T00:00:00+00:00"},
      {"-1", "1969-12-31T23:59:59+00:00"},
      {"_65F0A1B2", "Invalid hex timestamp"},
      {"", "Invalid hex timestamp"},
      {"0x10", "Invalid hex timestamp"},
      {"zz", "Invalid hex timestamp"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const BodyResult r = call(*s, "hex_to_datetime", {{"hex_str", in}});
    // A name that holds no timestamp is a failure, never a reading.
    EXPECT_EQ(r.is_error, std::string_view(out) == "Invalid hex timestamp");
    EXPECT_EQ(r.text, out);
  }
}

TEST_F(PerfToolsTest, SessionIdsAndOutputNamesThatAreNotOneFileNameAreRefused) {
  auto s = server();
  for (const char* bad : {"../secret", "a/b", "..", "a\\b", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    for (const char* tool : {"load_trace_for_analysis", "analyze_trace", "run_sql_query"}) {
      json args = {{"session_id", bad}};
      // Without the required query the answer would be the missing-field RPC error, and the
      // session id check would not be reached.
      if (std::string_view(tool) == "run_sql_query") args["query"] = "select 1";
      const BodyResult r = call(*s, tool, args);
      EXPECT_TRUE(r.is_error);
      EXPECT_TRUE(r.text.starts_with("Invalid session ID: ")) << r.text;
    }
  }
  // A name with a space is one file name: it is looked up, not refused.
  EXPECT_TRUE(call(*s, "load_trace_for_analysis", {{"session_id", "x y"}}).text.starts_with("Trace file not found: "));
  // No stored trace: the resolution error.
  EXPECT_EQ(call(*s, "analyze_trace", json::object()).text,
            "Invalid session ID: No traces available. Capture a trace first with capture_perfetto_trace, or provide "
            "a session_id explicitly.");
}

TEST_F(PerfToolsTest, ContextChoiceAndUnknownModes) {
  auto s = server();
  // This one text is expected for no session, an unknown one and one shaped like a path: here a
  // bad id falls back to the default context, where the analysis tools refuse it.
  const std::string gpu = core::perf::get_perfetto_context_prompt(true, false);
  EXPECT_EQ(call(*s, "get_perfetto_context", json::object()).text, gpu);
  EXPECT_EQ(call(*s, "get_perfetto_context", {{"session_id", "missing"}}).text, gpu);
  EXPECT_EQ(call(*s, "get_perfetto_context", {{"session_id", "../../x"}}).text, gpu);
  for (const char* tool : {"capture_perfetto_trace", "start_perfetto_capture"}) {
    const BodyResult r = call(*s, tool, {{"mode", "fast"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "Unknown capture mode 'fast'. Valid modes: standard, gpu, cpu, lightweight, full, custom");
    // A trace name outside the alphabet is refused before the headset is asked.
    const BodyResult named = call(*s, tool, {{"mode", "light"}, {"output_name", "../x"}});
    EXPECT_TRUE(named.is_error);
    EXPECT_TRUE(named.text.starts_with("Capture failed: Output name: ")) << named.text;
  }
  const BodyResult stop = call(*s, "stop_perfetto_capture", {{"pid", 5}, {"output_name", "a/b"}});
  EXPECT_TRUE(stop.is_error);
  EXPECT_TRUE(stop.text.starts_with("Capture failed: Output name: ")) << stop.text;
  // "../x" taken relative to the trace directory would land here, so this shows that the refused
  // captures wrote nothing outside the store.
  EXPECT_FALSE(fs::exists(env_.traces().parent_path() / "x.pftrace"));
}

TEST_F(PerfToolsTest, TelemetryFormsCarryNoPaths) {
  // The forms are compared as text, so key order counts: parsing into nlohmann::json and dumping
  // again would sort "focus" before "session_id" and fail. Only the path-like id is replaced; a
  // plain id and the null stay.
  EXPECT_EQ(perf_telemetry_request(R"({"session_id":"../../etc/passwd","focus":null})"),
            R"({"session_id":"<redacted>","focus":null})");
  EXPECT_EQ(perf_telemetry_request(R"({"session_id":"65F0_capture","focus":null})"),
            R"({"session_id":"65F0_capture","focus":null})");
  EXPECT_EQ(perf_telemetry_request(R"({"limit":3})"), R"({"limit":3})");
  EXPECT_EQ(perf_telemetry_error("Trace not found: No trace found for session: x (tried x.pftrace and x.ptrace in "
                                 "/home/u/traces)"),
            "Trace not found: No trace found for session: x (tried x.pftrace and x.ptrace in <path>)");
  // A match ends at a space, so "/tmp/a b" keeps its " b", and the closing full stop stays outside
  // the Windows path.
  EXPECT_EQ(perf_telemetry_error("Failed to load trace: /tmp/a b, then C:\\x."),
            "Failed to load trace: <path> b, then <path>.");
}

TEST_F(PerfToolsTest, LoadQueryAnalyzeOnTheTraceProcessorStandin) {
  // The only trace stored, so the calls below that name no session must resolve to it; the
  // `session_id` in the analysis answer confirms it.
  env_.store("vr_game", "65F0A1B2_capture");
  auto s = server();
  const BodyResult loaded = call(*s, "load_trace_for_analysis", json::object());
  // Fatal here and below, because parsing an error text as JSON would throw and hide the message.
  ASSERT_FALSE(loaded.is_error) << loaded.text;
  EXPECT_TRUE(loaded.text.starts_with("Trace loaded successfully for session 65F0A1B2_capture.")) << loaded.text;
  const BodyResult rows = call(*s, "run_sql_query", {{"query", "SELECT COUNT(*) AS n FROM slice"}});
  ASSERT_FALSE(rows.is_error) << rows.text;
  EXPECT_TRUE(json::parse(rows.text).is_array()) << rows.text;
  const BodyResult a = call(*s, "analyze_trace", {{"focus", "frames"}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(json::parse(a.text)["session_id"], "65F0A1B2_capture");
  // Three starts against two ends cannot be paired into frames; the mismatch comes back as a tool
  // error, not an RPC error.
  const BodyResult bad = call(*s, "get_counter_for_gpu_frames", {{"start_ts", {1, 2, 3}}, {"end_ts", {4, 5}}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "Query failed: start_ts and end_ts arrays must have the same length");
  const BodyResult bad_sql = call(*s, "run_sql_query", {{"query", "SELECT * FROM no_such_table"}});
  EXPECT_TRUE(bad_sql.is_error);
  EXPECT_TRUE(bad_sql.text.starts_with("Query failed: ")) << bad_sql.text;
}

}  // namespace
}  // namespace qlix_lib::mcp::server
