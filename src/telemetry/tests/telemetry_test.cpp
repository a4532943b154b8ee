/*
 * Checks the telemetry facade end to end: a test opens a session on a throwaway folder, records
 * through the public calls or the RAII guards, and reads the stored events back with
 * recorded_events. The session and the client information are process-wide, so the fixture resets
 * them around each of its tests. The redaction and duration functions are checked directly with
 * input and output pairs, without a session. The N in an expected <text:N> or <path:N> is the
 * length of the replaced value.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "test_support/scoped_env.h"

namespace qlix_lib::telemetry {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home and data folders and an empty session slot. It starts no session
// itself, so a test that expects events must initialize first.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "facade-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a named string.
    dir_ = ::mkdtemp(tmpl.data());
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    // A value inherited from the caller's environment would keep initialize_telemetry from
    // starting anything.
    env_.unset("QLIX_DISABLE_TELEMETRY");
    reset_for_tests();
  }
  void TearDown() override {
    // The session is dropped before its folder is deleted, since its event store lies inside that
    // folder.
    reset_for_tests();
    // With an error code, remove_all reports a failed cleanup without throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. An empty list
  // therefore yields a default event, and the caller carries on after the failure has been
  // reported.
  RecordedEvent only_event() {
    auto events = recorded_events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? RecordedEvent{} : events[0];
  }
  fs::path dir_;
  test_support::ScopedEnv env_;
};

struct TypeRequest {
  std::string input_text;
  std::string id;
  nlohmann::json to_json() const { return {{"input_text", input_text}, {"id", id}}; }
};
struct EmptyRequest {
  nlohmann::json to_json() const { return nlohmann::json::object(); }
};
// The byte 0xff is not valid UTF-8, so dump() throws inside ToolCallGuard::with_request. The guard
// catches this and carries on without request text.
struct BadRequest {
  nlohmann::json to_json() const { return {{"text", std::string("\xff")}}; }
};

TEST_F(FacadeTest, WithNoSessionEveryCallIsANoOp) {
  log_server_lifecycle("cli_startup");
  log_tool_call("cli:x", true, 1, std::nullopt, std::nullopt);
  { auto g = ToolCallGuard::make("ui_tap"); }
  { auto g = ResourceCallGuard::make("trelk-perf-docs://analysis-guide"); }
  log_external_event("external:a:b", "a", std::nullopt);
  close_telemetry();
  EXPECT_TRUE(recorded_events().empty());
}

TEST_F(FacadeTest, QlixDisableTelemetryKeepsEveryProgramOff) {
  env_.set("QLIX_DISABLE_TELEMETRY", "");
  initialize_telemetry(false);
  log_server_lifecycle("startup");
  EXPECT_TRUE(recorded_events().empty());
  // The missing folder shows that initialize_telemetry stopped before creating anything on disk,
  // which an empty event list alone would not prove.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "ZeltXR"));
}

TEST_F(FacadeTest, LifecycleEventsCarryTheCommonExtrasAndTheMachineId) {
  initialize_telemetry_for_tests(dir_ / "base");
  set_client_info("claude-code", "2.0");
  log_server_lifecycle("startup");
  const RecordedEvent e = only_event();
  EXPECT_EQ(e.library_name, "nuvik_dev_mcp_server_events");
  EXPECT_EQ(e.event_name, "startup");
  EXPECT_EQ(e.event_type, "server_lifecycle");
  EXPECT_EQ(e.extras["mcp_server_name"], "qlix");
  EXPECT_EQ(e.extras["mcp_server_type"], "internal");
  EXPECT_EQ(e.extras["mcp_server_version"], "qlix/1.1.0-dev");
  EXPECT_EQ(e.extras["client"], "claude-code");
  EXPECT_EQ(e.extras["client_version"], "2.0");
  EXPECT_TRUE(e.extras["event_request_time"].is_number_unsigned());
  EXPECT_TRUE(e.extras["machine_id"].is_string());
}

// Each guard records when its block ends, so the blocks fix the order of the four events checked
// by index below.
TEST_F(FacadeTest, GuardsRecordTheRealOutcomeAndRedactedRequests) {
  initialize_telemetry_for_tests(dir_ / "base");
  {
    auto g = ToolCallGuard::with_request("ui_type", TypeRequest{"hunter2", "field"});
    g.fail("device offline");
  }
  { auto g = ToolCallGuard::with_request("device_list", EmptyRequest{}); }
  { auto g = ToolCallGuard::with_request("bad", BadRequest{}); }
  {
    auto r = ResourceCallGuard::make("trelk-perf-docs://analysis-guide");
    // The guard's clock is already running, and sleep_for waits at least the given time, so 20 is
    // a sure lower bound. An upper bound would depend on the load of the machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto events = recorded_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].event_cmd, "mcp:ui_type");
  EXPECT_EQ(events[0].extras["feature"], "mcp:ui_type");
  EXPECT_EQ(events[0].event_result, "FAILURE");
  EXPECT_EQ(events[0].error_message, "device offline");
  // "hunter2" has 7 characters. The keys come out sorted because nlohmann::json keeps object
  // members in key order, so id precedes input_text.
  EXPECT_EQ(events[0].event_request_json, R"({"id":"field","input_text":"<text:7>"})");
  EXPECT_EQ(events[1].event_result, "SUCCESS");
  EXPECT_EQ(events[1].event_request_json, "{}");
  EXPECT_EQ(events[1].error_message, std::nullopt);
  EXPECT_EQ(events[2].event_request_json, std::nullopt);
  EXPECT_EQ(events[3].event_name, "resource_call");
  EXPECT_EQ(events[3].event_type, "resource_access");
  EXPECT_EQ(events[3].event_cmd, "trelk-perf-docs://analysis-guide");
  EXPECT_GE(events[3].duration_ms, 20u);
  // No client information was set after the reset in SetUp, so the extra is left out, not stored
  // empty.
  EXPECT_FALSE(events[3].extras.contains("client"));
  EXPECT_FALSE(events[3].extras.contains("feature"));
}

// Covers nested objects, arrays and a capitalised member name. Member order must survive, as the
// first case is not sorted. A command is shortened only for run_qlix_cmd: "login" becomes <text:5>
// and "s3cret" <text:6>, while cli:shell keeps its own. path_count stays because its name does not
// end in _path.
TEST_F(FacadeTest, RequestJsonKeepsNoSecrets) {
  struct Case {
    const char* tool;
    const char* in;
    const char* out;
  } cases[] = {
      {"mcp:x", R"({"token":"abc","nested":{"Password":"pw","keep":1},"list":[{"api_key":"k"}]})",
       R"({"token":"<text:3>","nested":{"Password":"<text:2>","keep":1},"list":[{"api_key":"<text:1>"}]})"},
      {"mcp:run_qlix_cmd", R"({"command":"auth login --token s3cret","format":"json"})",
       R"({"command":"auth <text:5> --token <text:6>","format":"json"})"},
      {"cli:shell", R"({"args":["ls"],"command":"shell"})", R"({"args":["ls"],"command":"shell"})"},
      {"mcp:x", "not json", "<text:8>"},
      {"mcp:pull_file", R"({"remote_path":"/sdcard/a b","local_path":"/home/u/x","path_count":2})",
       R"({"remote_path":"<path:11>","local_path":"<path:9>","path_count":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_request_json(c.tool, c.in), c.out);
  }
}

TEST_F(FacadeTest, ExternalEventsHaveNoCommonExtrasAndRedactedData) {
  initialize_telemetry_for_tests(dir_ / "base");
  log_external_event("external:zoptra:install", "zoptra", nlohmann::json{{"version", "1"}, {"auth_token", "t"}});
  log_external_event("external:zoptra:start", "zoptra", std::nullopt);
  auto events = recorded_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].library_name, "external:zoptra:install");
  EXPECT_EQ(events[0].extras["source"], "zoptra");
  // The data is one string of JSON text, not a nested object, hence the comparison with a literal
  // in sorted key order.
  EXPECT_EQ(events[0].extras["data"], R"({"auth_token":"<text:1>","version":"1"})");
  EXPECT_FALSE(events[0].extras.contains("event_name"));
  EXPECT_FALSE(events[0].extras.contains("mcp_server_name"));
  EXPECT_FALSE(events[1].extras.contains("data"));
}

TEST_F(FacadeTest, WithoutConsentNothingIsStored) {
  initialize_telemetry_for_tests(dir_ / "base", /*opted_in=*/false);
  log_tool_call("cli:device:list", true, 3, std::nullopt, std::nullopt);
  EXPECT_TRUE(recorded_events().empty());
  // The store exists, so a session was really opened and the empty list comes from the refused
  // consent.
  EXPECT_TRUE(fs::exists(dir_ / "base" / "telemetry" / "events.db"));
}

// Both sessions use the same folder, yet only the event of the second may come back.
TEST_F(FacadeTest, ASecondInitializationReplacesTheFirstSession) {
  initialize_telemetry_for_tests(dir_ / "base");
  log_server_lifecycle("first");
  initialize_telemetry_for_tests(dir_ / "base");
  log_server_lifecycle("second");
  const RecordedEvent e = only_event();
  EXPECT_EQ(e.event_name, "second");
}

TEST(ElapsedTest, WholeMillisecondsSaturating) {
  using namespace std::chrono;
  // 1999.6 ms is cut to 1999, not rounded up to 2000.
  EXPECT_EQ(elapsed_millis(nanoseconds(1'999'600'000)), 1999u);
  EXPECT_EQ(elapsed_millis(nanoseconds(0)), 0u);
  // The largest signed 64-bit count of nanoseconds divided by 1,000,000. The literal holds where
  // steady_clock ticks in nanoseconds.
  EXPECT_EQ(elapsed_millis(steady_clock::duration::max()), 9'223'372'036'854u);
}

// The text is split at the first ": " or line end, whichever comes first. In "Device 'my box'
// offline\n  details" the line end is replaced by ": " and the rest, leading spaces included,
// becomes <text:9>. Later separators belong to the replaced part, as in the "ls: ..." case with
// its 32 characters.
TEST(TelemetryRedaction, ErrorTextsKeepOnlyTheirFixedText) {
  struct Case {
    const char* message;
    std::optional<std::string> request;
    const char* stored;
  };
  const Case cases[] = {
      {"Request cancelled", std::nullopt, "Request cancelled"},
      {"Command failed with exit code: 1", std::nullopt, "Command failed with exit code: 1"},
      {"Invalid session ID: <redacted>", std::nullopt, "Invalid session ID: <redacted>"},
      // Device output after the fixed text.
      {"ADB command failed: ls: /sdcard/secret: No such file", std::nullopt, "ADB command failed: <text:32>"},
      {"ADB command failed: hunter2\nmore", std::nullopt, "ADB command failed: <text:12>"},
      // The caller's values, quoted spans and paths in the fixed part.
      {"Device abc123 not found", R"({"device_id":"abc123"})", "Device <text:6> not found"},
      {"Cannot open /home/me/x.apk for reading", std::nullopt, "Cannot open <path:14> for reading"},
      {"Unknown package 'com.me.app'", std::nullopt, "Unknown package '<text:10>'"},
      {"Device 'my box' offline\n  details", std::nullopt, "Device '<text:6>' offline: <text:9>"},
      // The command words are not the caller's.
      {"The command 'device' was given without its arguments", R"({"command":"device","subcommand":"info"})",
       "The command 'device' was given without its arguments"},
      // A value inside a word is left, a whole word is shaped.
      {"Connecting to ab failed", R"({"address":"ab"})", "Connecting to <text:2> failed"},
      {"Unable to abide", R"({"address":"ab"})", "Unable to abide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(redact_error_text(c.message, c.request), c.stored);
  }
}

// Null members stay null; only actual values are turned into a shape.
TEST(TelemetryRedaction, UserValuesInRequestsAreStoredByShape) {
  EXPECT_EQ(redact_request_json("mcp:app_info", R"({"package":"com.me.app","device_id":null})"),
            R"({"package":"<text:10>","device_id":null})");
  EXPECT_EQ(redact_request_json("mcp:run_sql_query", R"({"session_id":null,"query":"select 1"})"),
            R"({"session_id":null,"query":"<text:8>"})");
  EXPECT_EQ(redact_request_json("mcp:device_connect", R"({"address":"10.0.0.2:5555"})"), R"({"address":"<text:13>"})");
}

}  // namespace
}  // namespace qlix_lib::telemetry
