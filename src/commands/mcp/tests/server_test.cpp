// The server start-up and one session driven in-process over pipes: what is
// recorded for telemetry (lifecycle, every call and resource read with its
// real outcome), and the switches that turn telemetry off.
#include "commands/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/logging.h"
#include "telemetry/telemetry.h"
#include "test_support/scoped_env.h"
#include "utils/runtime.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qlix_lib::commands::mcp::server::handle_mcp_server_command;
using qlix_lib::commands::mcp::server::McpServerArgs;
using qlix_lib::telemetry::RecordedEvent;

// A server on a thread, spoken to through two pipes (or writing to
// `output` when one is given).
class PipeSession {
 public:
  // The server's own Runtime and Context live inside the async task, so they last exactly as long
  // as the session. `args` and the output descriptor are copied into the task, but `in_` is
  // reached through `this`, so the object has to stay alive until the task ends; the destructor's
  // wait sees to that.
  explicit PipeSession(McpServerArgs args, int output = -1) {
    // `in_` runs from client to server and `out_` back again; in both, index 0 is the read end and
    // index 1 the write end.
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    // With an `output` given, the server writes nothing to `out_`, so next() has no answer to
    // find. The caller keeps ownership of that descriptor: the destructor closes only the pipes.
    const int out_fd = output >= 0 ? output : out_[1];
    done_ = std::async(std::launch::async, [this, args, out_fd] {
      qlix_lib::utils::Runtime runtime(4);
      qlix_lib::core::Context::Options options;
      options.runtime = &runtime;
      qlix_lib::core::Context context(options);
      return handle_mcp_server_command(args, in_[0], out_fd, context);
    });
  }
  // The order matters. Closing the input lets a server that is still reading come to an end, and
  // waiting before the other closes keeps it from using a descriptor that is gone or reused.
  // finish() and ended_within() may already have taken the result, and waiting on a spent future
  // is undefined, hence the valid() test.
  ~PipeSession() {
    close_input();
    if (done_.valid()) done_.wait();
    ::close(in_[0]);
    ::close(out_[0]);
    ::close(out_[1]);
  }
  void send(const json& msg) {
    // dump() without indentation escapes line breaks inside strings, so one line is one message. A
    // message larger than the pipe's buffer, such as the 2 MiB ones below, blocks here until the
    // server has drained it.
    const std::string line = msg.dump() + "\n";
    ASSERT_EQ(::write(in_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next answer line (an empty object after 10 s).
  json next() {
    // Buffered lines go first, because one read may bring several answers or only part of one. If
    // a read brings the answers to 1 and 2 together, this call returns 1 and the next returns 2
    // without polling.
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        json j = json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return j;
      }
      pollfd p{out_[0], POLLIN, 0};
      // The limit applies to each wait, not to the whole answer: every chunk that arrives starts
      // another 10 s.
      if (::poll(&p, 1, 10000) <= 0) return json::object();
      char chunk[4096];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      // The session holds the write end `out_[1]` open itself, so a server that has ended shows up
      // as the poll timeout above, not as end of file here.
      if (n <= 0) return json::object();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Returns the next line whatever its id, so no other answer may be outstanding when this is
  // used.
  json call(int id, const std::string& method, json params) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return next();
  }
  // The -1 makes a second call harmless: tests, finish() and the destructor may all close the
  // input of one session, and the number could by then belong to another descriptor.
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // The input is closed first, or a server waiting for requests would keep get() blocked. get()
  // uses up the future, so a session is finished once.
  qlix_lib::Expected<void, qlix_lib::Error> finish() {
    close_input();
    return done_.get();
  }
  // The outcome if the session ends within `limit` with its input open.
  std::optional<qlix_lib::Expected<void, qlix_lib::Error>> ended_within(std::chrono::seconds limit) {
    // On a timeout the future stays valid, so the destructor can still close the input and wait
    // for the task.
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buf_;
  std::future<qlix_lib::Expected<void, qlix_lib::Error>> done_;
};

// Telemetry and logging are reached through free functions rather than through a session, so their
// state would carry over from test to test; the fixture resets both before and after each one.
class McpServerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the same path in turn, which is why TearDown removes the folder.
    home_ = fs::temp_directory_path() / ("mcp-server-test-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    // A developer's own opt-out or log path must not change what is recorded, so both are unset.
    // The two telemetry URLs point at the local machine, which keeps test records from going out.
    env_.set("HOME", home_.string())
        .set("XDG_DATA_HOME", (home_ / "data").string())
        .set("QLIX_USE_ADB", "1")
        .unset("QLIX_DISABLE_TELEMETRY")
        .unset("QLIX_LOG_PATH")
        .set("DEVTELEMETRY_UPLOAD_URL", "http://127.0.0.1:9/upload")
        .set("DEVTELEMETRY_CONSENT_URL", "http://127.0.0.1:9/consent");
    // Consent given in the data folder the server's own session reads.
    qlix_lib::telemetry::initialize_telemetry_for_tests(home_ / "data" / "ZeltXR", true);
    qlix_lib::telemetry::reset_for_tests();
    qlix_lib::mcp::logging::reset_for_tests();
  }
  void TearDown() override {
    qlix_lib::telemetry::reset_for_tests();
    qlix_lib::mcp::logging::reset_for_tests();
    fs::remove_all(home_);
  }
  static McpServerArgs quiet() {
    McpServerArgs a;
    a.log_output = "none";
    return a;
  }
  // The handshake is a request, its answer, then a notification. The notification has no id and
  // gets no answer, so it goes through send(); call() would wait 10 s for nothing. The client name
  // and version given here are the ones expected in the shutdown event.
  static void initialize(PipeSession& s) {
    json r = s.call(0, "initialize",
                    {{"protocolVersion", "2025-06-18"},
                     {"capabilities", json::object()},
                     {"clientInfo", {{"name", "editor"}, {"version", "1.2"}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    s.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  // Keeps the order of recording, which the lifecycle checks index into. Lifecycle events are
  // matched by type because their names differ: startup, ready, shutdown.
  static std::vector<RecordedEvent> events_named(const std::string& name) {
    std::vector<RecordedEvent> out;
    for (auto& e : qlix_lib::telemetry::recorded_events()) {
      // Lifecycle events carry their own name and the "server_lifecycle" type.
      if (e.event_name == name || (name == "server_lifecycle" && e.event_type == name)) out.push_back(e);
    }
    return out;
  }

  fs::path home_;
  qlix_lib::test_support::ScopedEnv env_;
};

TEST_F(McpServerSession, RecordsEveryCallWithItsRealOutcome) {
  {
    // The inner block finishes the session before the records are read, so no call can still be
    // adding to them.
    PipeSession s(quiet());
    initialize(s);
    json ok = s.call(1, "tools/call", {{"name", "qlix_test_sleep"}, {"arguments", {{"ms", 1}}}});
    EXPECT_EQ(ok["result"]["isError"], false) << ok.dump();
    json bad = s.call(2, "tools/call", {{"name", "input_key"}, {"arguments", {{"key", "nope"}}}});
    EXPECT_EQ(bad["result"]["isError"], true) << bad.dump();
    // The required `key` is missing, so the call is refused with JSON-RPC's invalid-params code
    // under `error`. The call before it had a well-formed request with a bad value: that one ran
    // and failed, which shows as a `result` with isError set.
    json refused = s.call(3, "tools/call", {{"name", "input_key"}, {"arguments", json::object()}});
    EXPECT_EQ(refused["error"]["code"], -32602);
    json guide = s.call(4, "resources/read", {{"uri", "trelk-perf-docs://analysis-guide"}});
    EXPECT_TRUE(guide.contains("result"));
    json unknown = s.call(5, "resources/read", {{"uri", "x://y"}});
    EXPECT_EQ(unknown["error"]["message"], "Unknown resource URI: x://y");
    // A cancelled call gets no answer and is recorded as cancelled.
    s.send({{"jsonrpc", "2.0"},
            {"id", 6},
            {"method", "tools/call"},
            {"params", {{"name", "qlix_test_sleep"}, {"arguments", {{"ms", 60000}}}}}});
    // Gives the server time to start the call, so that the cancellation meets a running one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 6}}}});
    // next() returns lines in order, so an answer to request 6 would have been read in place of
    // this one; getting id 7 shows that there was none.
    json pong = s.call(7, "ping", json::object());
    EXPECT_EQ(pong["id"], 7);
    ASSERT_TRUE(s.finish());
  }
  auto calls = events_named("tool_call");
  ASSERT_EQ(calls.size(), 3u);  // the refused call never ran
  // Sorting makes the checks independent of the order in which calls ended: `{"key"` comes before
  // `{"ms":1}`, which comes before `{"ms":60000}`.
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.event_request_json < b.event_request_json; });
  EXPECT_EQ(calls[0].event_cmd, "mcp:input_key");
  EXPECT_EQ(calls[0].event_result, "FAILURE");
  // The record holds the arguments as the tool took them: `count` and `device_id` were not sent
  // and appear as null.
  EXPECT_EQ(calls[0].event_request_json, R"({"key":"nope","count":null,"device_id":null})");
  // The error's fixed text only: the rest may hold the caller's values.
  EXPECT_TRUE(calls[0].error_message->starts_with("Invalid argument: <text:")) << *calls[0].error_message;
  EXPECT_EQ(calls[0].error_message->find("nope"), std::string::npos) << *calls[0].error_message;
  EXPECT_EQ(calls[1].event_request_json, R"({"ms":1})");
  EXPECT_EQ(calls[1].event_result, "SUCCESS");
  EXPECT_EQ(calls[2].event_request_json, R"({"ms":60000})");
  EXPECT_EQ(calls[2].event_result, "FAILURE");
  EXPECT_EQ(calls[2].error_message, "Request cancelled");
  // The call asked for 60 s, so a duration under 10 s shows that the cancellation cut the sleep
  // short.
  EXPECT_LT(calls[2].duration_ms, 10000u);

  auto reads = events_named("resource_call");
  ASSERT_EQ(reads.size(), 2u);
  std::sort(reads.begin(), reads.end(), [](auto& a, auto& b) { return a.event_cmd < b.event_cmd; });
  EXPECT_EQ(reads[0].event_result, "SUCCESS");
  EXPECT_EQ(reads[1].event_cmd, "x://y");
  EXPECT_EQ(reads[1].event_result, "FAILURE");

  auto life = events_named("server_lifecycle");
  ASSERT_EQ(life.size(), 3u);
  EXPECT_EQ(life[0].event_name, "startup");
  EXPECT_EQ(life[1].event_name, "ready");
  EXPECT_EQ(life[2].event_name, "shutdown");
  EXPECT_EQ(life[2].extras.value("client", ""), "editor");
  EXPECT_EQ(life[2].extras.value("client_version", ""), "1.2");
}

// The end of the input ends the requests, not the calls: those still
// running are answered, and each is recorded by its own outcome.
TEST_F(McpServerSession, CallsRunningWhenTheInputEndsAreAnsweredAndRecordedByTheirOwnOutcome) {
  {
    PipeSession s(quiet());
    initialize(s);
    s.send({{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", "qlix_test_sleep"}, {"arguments", {{"ms", 300}}}}}});
    s.send({{"jsonrpc", "2.0"},
            {"id", 2},
            {"method", "tools/call"},
            {"params", {{"name", "input_key"}, {"arguments", {{"key", "nope"}}}}}});
    // Both requests are already in the pipe, and the 300 ms sleep is meant to be still running
    // when the server meets the end of its input.
    s.close_input();
    // Keyed by id, because the failing call may well be answered before the sleeping one.
    std::map<int, json> answers;
    for (int i = 0; i < 2; ++i) {
      json a = s.next();
      // next() gives an empty object on a timeout; without this check, reading the id as an int
      // below would throw.
      ASSERT_TRUE(a.contains("id")) << "answer " << i << " missing";
      answers[a["id"].get<int>()] = a;
    }
    EXPECT_EQ(answers[1]["result"]["isError"], false) << answers[1].dump();
    // The tool's result is JSON carried as a string inside the answer, so it has to be parsed a
    // second time.
    EXPECT_EQ(json::parse(answers[1]["result"]["content"][0]["text"].get<std::string>()), json({{"slept_ms", 300}}));
    // Fails for its own reason.
    EXPECT_EQ(answers[2]["result"]["isError"], true) << answers[2].dump();
    ASSERT_TRUE(s.finish());
  }
  std::map<std::string, RecordedEvent> calls;
  // Keying by command works because each tool is called once here; a second call would overwrite
  // the first.
  for (auto& e : events_named("tool_call")) calls[e.event_cmd] = e;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls["mcp:qlix_test_sleep"].event_result, "SUCCESS");
  EXPECT_EQ(calls["mcp:qlix_test_sleep"].error_message, std::nullopt);
  EXPECT_EQ(calls["mcp:input_key"].event_result, "FAILURE");
  EXPECT_TRUE(calls["mcp:input_key"].error_message.value_or("").starts_with("Invalid argument: "))
      << calls["mcp:input_key"].error_message.value_or("");
  auto life = events_named("server_lifecycle");
  ASSERT_FALSE(life.empty());
  EXPECT_EQ(life.back().event_name, "shutdown");
}

// One "Tool call" line per call, written by the call's guard; a caller's
// value of any size adds a short line.
TEST_F(McpServerSession, TheLogHoldsOneLinePerCallWithTheCallersValuesCut) {
  const fs::path log = home_ / "mcp.log";
  McpServerArgs args;
  args.log_output = "file";
  args.log_file = log.string();
  // 2 << 20 is 2097152 bytes, the size the shortened log line has to name.
  const std::string huge(size_t{2} << 20, 'f');
  {
    PipeSession s(args);
    initialize(s);
    json r = s.call(1, "tools/call", {{"name", "hex_to_datetime"}, {"arguments", {{"hex_str", huge}}}});
    EXPECT_EQ(r["result"]["content"][0]["text"], "Invalid hex timestamp") << r.dump().substr(0, 200);
    r = s.call(2, "resources/read", {{"uri", "x://" + huge}});
    EXPECT_EQ(r["error"]["code"], -32600);
    r = s.call(3, "tools/call", {{"name", "qlix_test_sleep"}, {"arguments", {{"ms", 1}}}});
    EXPECT_EQ(r["result"]["isError"], false);
    ASSERT_TRUE(s.finish());
  }
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The two oversized values come to about 4 MiB, so a log under 64 KiB shows that neither was
  // written out whole anywhere, including in lines not searched for below.
  EXPECT_LT(text.size(), size_t{64} << 10);
  size_t lines = 0;
  for (size_t at = text.find("Tool call (devtelemetry)"); at != std::string::npos;
       at = text.find("Tool call (devtelemetry)", at + 1)) {
    ++lines;
  }
  // Two tool calls were made; the resource read between them must not add a line of this kind.
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("Tool called: hex_to_datetime hex_str=" + std::string(256, 'f') + "\u2026 (2097152 bytes)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Resource read: x://" + std::string(252, 'f') + "\u2026 (2097156 bytes)"), std::string::npos);
}

// A write that fails ends the session with the system's reason, also while
// the client keeps its input open.
TEST_F(McpServerSession, AFailedWriteEndsTheSessionWithItsReason) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the whole process.
  // With the signal ignored the write fails with EPIPE instead, and the server can report it.
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    // A function rather than a descriptor, so that each output is opened only when its case runs.
    std::function<int()> output;
    const char* reason;
  };
  int closed[2] = {-1, -1};
  // /dev/full is a Linux device that opens normally and fails every write with ENOSPC, so the
  // error can only come from writing.
  const Case cases[] = {
      {"a full disk", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, "No space left on device (os error 28)"},
      {"a client that closed its end",
       [&] {
         EXPECT_EQ(::pipe(closed), 0);
         ::close(closed[0]);
         return closed[1];
       },
       "Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.output();
    ASSERT_GE(fd, 0);
    {
      PipeSession s(quiet(), fd);
      // One request is enough, since its answer is the server's first write. send() is used
      // because that answer cannot arrive.
      s.send({{"jsonrpc", "2.0"},
              {"id", 0},
              {"method", "initialize"},
              {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}}});
      auto outcome = s.ended_within(std::chrono::seconds(30));
      ASSERT_TRUE(outcome.has_value()) << "still serving";
      // ended_within() has taken the result out of the future, so finish() must not be called
      // after it.
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().message(), std::string("Failed to write to standard output: ") + c.reason);
    }
    ::close(fd);
  }
}

TEST_F(McpServerSession, PerformanceToolsDisabled) {
  McpServerArgs args = quiet();
  args.disable_perf_tools = true;
  PipeSession s(args);
  initialize(s);
  EXPECT_EQ(s.call(1, "resources/list", json::object())["result"], json({{"resources", json::array()}}));
  json read = s.call(2, "resources/read", {{"uri", "trelk-perf-docs://analysis-guide"}});
  // The guide exists when performance tools are on, so its message says they are disabled, unlike
  // the "Unknown resource URI" given for a URI that does not exist.
  EXPECT_EQ(read["error"], json({{"code", -32600}, {"message", "Performance tools are disabled"}}));
  json tools = s.call(3, "tools/list", json::object());
  EXPECT_FALSE(tools["result"]["tools"].empty());
  ASSERT_TRUE(s.finish());
}

TEST_F(McpServerSession, TelemetrySwitches) {
  struct Case {
    const char* name;
    bool no_telemetry;
    bool disable_env;
  };
  // Each switch is tried with the other one off, so each has to work alone.
  for (const Case& c : {Case{"--no-telemetry", true, false}, Case{"QLIX_DISABLE_TELEMETRY", false, true}}) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per pass, so the second case needs its own reset.
    qlix_lib::telemetry::reset_for_tests();
    // Declared outside the session's block, so the variable stays set until the server has ended.
    qlix_lib::test_support::ScopedEnv env;
    if (c.disable_env) env.set("QLIX_DISABLE_TELEMETRY", "1");
    McpServerArgs args = quiet();
    args.no_telemetry = c.no_telemetry;
    {
      PipeSession s(args);
      initialize(s);
      // The answer is not checked: the call is there so that there is something a working recorder
      // would have recorded.
      s.call(1, "tools/call", {{"name", "qlix_test_sleep"}, {"arguments", {{"ms", 1}}}});
      ASSERT_TRUE(s.finish());
    }
    EXPECT_TRUE(qlix_lib::telemetry::recorded_events().empty());
  }
}

TEST_F(McpServerSession, StartUpFailures) {
  McpServerArgs sse = quiet();
  sse.transport = "sse";
  {
    PipeSession s(sse);
    auto r = s.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported transport: sse. Only 'stdio' is currently supported.");
  }
  auto life = events_named("server_lifecycle");
  // The transport is refused after "startup" and before "ready".
  ASSERT_EQ(life.size(), 1u);
  EXPECT_EQ(life[0].event_name, "startup");

  // End of input before initialize: the handshake fails, no "shutdown".
  qlix_lib::telemetry::reset_for_tests();
  {
    PipeSession s(quiet());
    auto r = s.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connection closed: initialize request");
  }
  life = events_named("server_lifecycle");
  // "ready" is recorded before the handshake is waited for, so it is present although no client
  // ever spoke.
  ASSERT_EQ(life.size(), 2u);
  EXPECT_EQ(life[1].event_name, "ready");

  // A configuration file that cannot be read ends the start-up.
  fs::create_directories(home_ / "data" / "yqd");
  { std::ofstream(home_ / "data" / "yqd" / "mcp-config.json") << R"({"client": 5})"; }
  qlix_lib::telemetry::reset_for_tests();
  {
    PipeSession s(quiet());
    auto r = s.finish();
    ASSERT_FALSE(r);
    // The file is valid JSON whose `client` has the wrong type, so the message names the type
    // found and the one expected.
    EXPECT_EQ(r.error().message(), "invalid type: integer 5, expected a string");
  }
  // Not even "startup" is there: the configuration fails before the first event is recorded.
  EXPECT_TRUE(qlix_lib::telemetry::recorded_events().empty());
}

}  // namespace
