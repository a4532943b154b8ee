// Capture on the stand-in headset (tests/standin with its perf programs),
// through the public facade, down to the analysis of the pulled trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/context.h"
#include "core/perf/operations.h"
#include "core/perf/tests/perf_test_support.h"
#include "core/perf/trace_store.h"
#include "test_support/standin_fixture.h"

namespace qlix_lib::core::perf {
namespace {

namespace fs = std::filesystem;
using qlix_lib::test_support::StandinSuite;

class CaptureTest : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({std::string(QLIX_SOURCE_DIR) + "/tests/standin/fixtures/perf/perf.json"}); }
  static void TearDownTestSuite() { stop(); }
  void SetUp() override {
    StandinSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    perf_env_ = std::make_unique<testing::PerfEnv>();
    // PerfEnv points QLIX_CONFIG_DIR elsewhere; the suite's settings folder is empty either way.
    device().remove({"perf"});
    device().remove({"fixture", "faults"});
    device().control({{"op", "clear_faults"}});
  }
  void TearDown() override {
    perf_env_.reset();
    if (!IsSkipped()) {
      // The suite's own stand-in is our child; nothing else may be.
      EXPECT_LE(testing::live_children().size(), 1u) << "a child process was left behind";
    }
  }
  static PerfOperations::Options fast() {
    PerfOperations::Options o;
    o.stop_settle = std::chrono::milliseconds(100);
    return o;
  }
  nlohmann::json perf_state(const std::string& key) { return device().state({"perf", key}); }
  std::vector<std::string> store_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(perf_env_->traces())) out.push_back(e.path().filename().string());
    return out;
  }
  std::unique_ptr<testing::PerfEnv> perf_env_;
  // The settings are read on the first capture, once PerfEnv has set the folders.
  Context context_;
};

TEST_F(CaptureTest, TimedCaptureIntoTheStoreThenFullAnalysis) {
  const fs::path source = perf_env_->root() / "device.trace";
  testing::make_trace("vr_game", source);
  ASSERT_TRUE(device().set_state({"perf", "trace_source"}, source.string()));

  PerfOperations ops(fast());
  CaptureConfig config;
  config.duration_ms = 1000;
  auto r = ops.capture_trace(context_, config);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->app, "com.example.game");
  EXPECT_TRUE(r->session_id.ends_with("_capture"));
  EXPECT_TRUE(hex_to_datetime(r->session_id).has_value());
  EXPECT_EQ(r->trace_path, perf_env_->traces() / (r->session_id + ".pftrace"));
  EXPECT_EQ(r->size_bytes, fs::file_size(source));
  EXPECT_EQ(r->duration_ms, 1000u);
  // The headset read exactly the generated configuration on its stdin, and
  // the copy it was piped from is gone again.
  const nlohmann::json configs = perf_state("configs");
  ASSERT_TRUE(configs.is_array() && configs.size() == 1);
  EXPECT_EQ(configs[0].get<std::string>(), generate_perfetto_config(config, "com.example.game"));
  EXPECT_FALSE(fs::exists(device().root() / "data/local/tmp/qlix_perfetto_capture.cfg"));
  EXPECT_EQ(perf_state("gpu_profiler").size(), 1u);  // Standard switches the GPU profiler on
  EXPECT_FALSE(fs::exists(device().root() / "data/misc/perfetto-traces/trace"));  // removed after the pull
  EXPECT_EQ(store_files(), (std::vector<std::string>{r->session_id + ".pftrace"}));

  // The newest stored trace, loaded into the trace processor stand-in.
  auto id = ops.resolve_session_id(std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, r->session_id);
  auto a = ops.analyze_trace(*id, "overview");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->target_app, "com.example.game");
  EXPECT_EQ(a->summary, "Frame rate: 77fps avg, 4 slow frames. 2 bottleneck(s) detected");
  EXPECT_EQ(a->to_json()["frame_timing"]["target_fps"], 72);
}

TEST_F(CaptureTest, BackgroundCaptureStartAndStop) {
  PerfOperations ops(fast());
  CaptureConfig config;
  config.mode = CaptureMode::Cpu;
  config.app = "com.example.game";
  config.output_name = "bg1";
  auto started = ops.start_capture(context_, config);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->mode, "cpu");
  EXPECT_EQ(started->output_name, "bg1");
  EXPECT_GE(started->pid, 4711u);
  EXPECT_TRUE(perf_state("gpu_profiler").is_null());  // Cpu never touches it
  // The configuration file reached the headset unchanged and was removed again.
  const nlohmann::json configs = perf_state("configs");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].get<std::string>(), generate_perfetto_config(config, "com.example.game") + "\n");
  EXPECT_FALSE(fs::exists(device().root() / "data/local/tmp/qlix_perfetto.cfg"));

  auto stopped = ops.stop_capture(context_, started->pid, "bg1");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->session_id, "bg1");
  EXPECT_EQ(stopped->duration_ms, 0u);
  EXPECT_EQ(stopped->app, "com.example.game");
  EXPECT_EQ(stopped->trace_path, perf_env_->traces() / "bg1.pftrace");
  EXPECT_GT(stopped->size_bytes, 0u);
  EXPECT_EQ(perf_state("signals"), nlohmann::json::array({{std::to_string(started->pid), "INT"}}));
}

// Every capture of one second (the clock held still) keeps its own trace: two
// timed ones one after the other, then a background one, as an agent runs
// them in one session.
TEST_F(CaptureTest, CapturesOfOneSecondKeepEveryTrace) {
  PerfOperations::Options options = fast();
  options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(0x6812ABCD)); };
  PerfOperations ops(options);
  CaptureConfig timed;
  timed.duration_ms = 1000;
  timed.app = "com.example.game";
  auto timed_with = [&](const std::string& content) {
    const fs::path source = perf_env_->root() / ("source_" + content);
    std::ofstream(source) << content;
    EXPECT_TRUE(device().set_state({"perf", "trace_source"}, source.string()));
    return ops.capture_trace(context_, timed);
  };
  auto first = timed_with("first");
  ASSERT_TRUE(first) << first.error().message();
  auto second = timed_with("second");
  ASSERT_TRUE(second) << second.error().message();
  device().remove({"perf", "trace_source"});
  CaptureConfig background;
  background.app = "com.example.game";
  auto started = ops.start_capture(context_, background);
  ASSERT_TRUE(started) << started.error().message();
  auto stopped = ops.stop_capture(context_, started->pid, started->output_name);
  ASSERT_TRUE(stopped) << stopped.error().message();

  EXPECT_EQ(first->session_id, "6812ABCD_capture");
  EXPECT_EQ(second->session_id, "6812ABCD_capture_2");
  EXPECT_EQ(started->output_name, "6812ABCD_capture_3");
  EXPECT_EQ(stopped->session_id, started->output_name);
  auto content = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(content(first->trace_path), "first");
  EXPECT_EQ(content(second->trace_path), "second");
  EXPECT_NE(content(stopped->trace_path), "first");
  // Only the three traces are left: every hold was given back.
  std::vector<std::string> files = store_files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"6812ABCD_capture.pftrace", "6812ABCD_capture_2.pftrace",
                                             "6812ABCD_capture_3.pftrace"}));
}

// A stop names its trace freely, so the name may be a stored trace's (an
// older session id typed by mistake): that trace stays as it was, and the
// new one takes the next free name, past a name another capture holds.
TEST_F(CaptureTest, StopKeepsATraceAlreadyStoredUnderItsName) {
  PerfOperations ops(fast());
  const fs::path dir = perf_env_->traces();
  fs::create_directories(dir);
  std::ofstream(dir / "earlier.pftrace") << "EARLIER";
  std::ofstream(dir / "earlier_2.ptrace") << "LEGACY";
  std::ofstream(dir / ".earlier_3.reserved") << "";  // a running capture's hold
  auto content = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  CaptureConfig config;
  config.mode = CaptureMode::Cpu;
  config.app = "com.example.game";
  for (const char* expected : {"earlier_4", "earlier_5"}) {
    auto started = ops.start_capture(context_, config);
    ASSERT_TRUE(started) << started.error().message();
    auto stopped = ops.stop_capture(context_, started->pid, "earlier");
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(stopped->session_id, expected);
    EXPECT_EQ(stopped->trace_path, dir / (std::string(expected) + ".pftrace"));
    EXPECT_NE(content(stopped->trace_path), "EARLIER");
    EXPECT_GT(stopped->size_bytes, 0u);
  }
  EXPECT_EQ(content(dir / "earlier.pftrace"), "EARLIER");
  EXPECT_EQ(content(dir / "earlier_2.ptrace"), "LEGACY");
  EXPECT_FALSE(fs::exists(dir / "earlier_2.pftrace"));
  EXPECT_FALSE(fs::exists(dir / "earlier_3.pftrace"));
  EXPECT_TRUE(fs::exists(dir / ".earlier_3.reserved"));
  EXPECT_FALSE(fs::exists(dir / ".earlier_4.reserved"));
  EXPECT_FALSE(fs::exists(dir / ".earlier_5.reserved"));
}

TEST_F(CaptureTest, NoSecondCaptureWhileOneRuns) {
  // Regression: a second start (or a timed capture) removed the running
  // capture's trace file and wrote its own under the same path; both stops
  // then reported success, the first with the second's partial trace.
  PerfOperations ops(fast());
  CaptureConfig config;
  config.mode = CaptureMode::Cpu;
  config.app = "com.example.game";
  config.output_name = "first";
  auto first = ops.start_capture(context_, config);
  ASSERT_TRUE(first) << first.error().message();
  const fs::path trace = device().root() / "data/misc/perfetto-traces/trace";
  ASSERT_TRUE(fs::exists(trace));
  const auto written = fs::last_write_time(trace);
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed capture" : "background start");
    const size_t before = device().commands().size();
    config.output_name = "second";
    config.duration_ms = timed ? 300 : 0;
    std::optional<PerfError> refused;
    if (timed) {
      auto r = ops.capture_trace(context_, config);
      if (!r) refused = r.error();
    } else {
      auto r = ops.start_capture(context_, config);
      if (!r) refused = r.error();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(),
              "Capture failed: A Perfetto capture is already running on the device (PID " + std::to_string(first->pid) +
                  ", writing /data/misc/perfetto-traces/trace); another capture would remove its trace. Stop it "
                  "first with: qlix perf stop " +
                  std::to_string(first->pid) +
                  " <its output name> (the agent tool stop_perfetto_capture does the same)");
    const std::vector<std::string> ran = device().commands();
    for (size_t i = before; i < ran.size(); ++i) {
      const std::string& c = ran[i];
      EXPECT_EQ(c.find("rm -f"), std::string::npos) << c;
      EXPECT_EQ(c.find("perfetto -c"), std::string::npos) << c;
    }
  }
  EXPECT_EQ(fs::last_write_time(trace), written);
  EXPECT_EQ(perf_state("processes").size(), 1u);
  auto stopped = ops.stop_capture(context_, first->pid, "first");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(fs::exists(perf_env_->traces() / "first.pftrace"));
  EXPECT_FALSE(fs::exists(perf_env_->traces() / "second.pftrace"));
  // Once it has stopped, the next capture starts.
  config.output_name = "next";
  config.duration_ms = 0;
  auto next = ops.start_capture(context_, config);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(ops.stop_capture(context_, next->pid, "next"));
}

TEST_F(CaptureTest, StopSignalsOnlyAPerfettoProcess) {
  PerfOperations ops(fast());
  fs::remove(device().root() / "data/misc/perfetto-traces/trace");  // another capture's
  // Pid 1 is no perfetto: no kill is sent, and the stop fails.
  auto r = ops.stop_capture(context_, 1, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Capture failed: PID 1 is not a running perfetto, and no capture x", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(perf_state("signals").is_null());
  // Regression: a pid that never was a capture started here (mistyped, or
  // gone) pulled whatever file lay at the trace path, reported it as this
  // capture and removed it from the headset. It is left as it is.
  const fs::path trace = device().root() / "data/misc/perfetto-traces/trace";
  fs::create_directories(trace.parent_path());
  std::ofstream(trace) << "-- qlix trace stand-in v1\n-- end\n";
  auto stray = ops.stop_capture(context_, 4242, "late");
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().message().find("PID 4242 is not a running perfetto, and no capture late with that PID "
                                         "was started here, so nothing was stopped"),
            std::string::npos)
      << stray.error().message();
  EXPECT_TRUE(fs::exists(trace));
  EXPECT_TRUE(store_files().empty());
  // A capture started here whose perfetto already ended: its trace is still
  // pulled, and a second stop of it finds no record.
  CaptureConfig config;
  config.app = "com.example.game";
  config.output_name = "late";
  auto started = ops.start_capture(context_, config);
  ASSERT_TRUE(started) << started.error().message();
  const std::string cmdline = "cat /proc/" + std::to_string(started->pid) + "/cmdline";
  ASSERT_TRUE(device().answer(cmdline, "", 1, "cat: /proc/x/cmdline: No such file or directory\n"));
  auto late = ops.stop_capture(context_, started->pid, "late");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(fs::exists(perf_env_->traces() / "late.pftrace"));
  EXPECT_FALSE(fs::exists(trace));
  std::ofstream(trace) << "-- qlix trace stand-in v1\n-- end\n";
  EXPECT_FALSE(ops.stop_capture(context_, started->pid, "late"));
  EXPECT_TRUE(fs::exists(trace));
  device().forget(cmdline);
}

// A perfetto that took the signal writes out its trace before it ends, which
// may outlast the pause: the stop waits for it to end, and one still running
// at the limit fails the stop with its trace left on the device. Regression:
// the part-written trace was pulled as the capture and removed under it.
TEST_F(CaptureTest, StopWaitsForTheSignalledPerfettoToEnd) {
  PerfOperations::Options o = fast();
  o.stop_finish = std::chrono::milliseconds(600);
  PerfOperations ops(o);
  CaptureConfig config;
  config.app = "com.example.game";
  config.output_name = "slow";
  auto started = ops.start_capture(context_, config);
  ASSERT_TRUE(started) << started.error().message();
  const std::string pid = std::to_string(started->pid);
  const std::string cmdline = "cat /proc/" + pid + "/cmdline";
  const fs::path trace = device().root() / "data/misc/perfetto-traces/trace";
  // The signal is taken, and the capture goes on.
  ASSERT_TRUE(device().answer("kill -INT " + pid, "", 0));
  const auto before = static_cast<std::ptrdiff_t>(device().commands().size());
  auto still = ops.stop_capture(context_, started->pid, "slow");
  ASSERT_FALSE(still);
  EXPECT_NE(still.error().message().find("perfetto (PID " + pid + ") is still running"), std::string::npos)
      << still.error().message();
  EXPECT_NE(still.error().message().find("left on the device at /data/misc/perfetto-traces/trace"),
            std::string::npos)
      << still.error().message();
  const std::vector<std::string> ran = device().commands();
  EXPECT_GE(std::count(ran.begin() + before, ran.end(), cmdline), 3) << "it looked more than once";
  for (auto it = ran.begin() + before; it != ran.end(); ++it) {
    EXPECT_EQ(it->find("rm -f"), std::string::npos) << *it;
    EXPECT_EQ(it->find("ls -la"), std::string::npos) << *it;
  }
  EXPECT_TRUE(fs::exists(trace));
  // Only the record of the capture, which still runs.
  EXPECT_EQ(store_files(), (std::vector<std::string>{".slow.started"}));

  // Whether it still runs cannot be told: the same, with why.
  const nlohmann::json refused = {{"stdout", ""}, {"stderr", "cat: permission denied\n"}, {"exit_code", 1}};
  ASSERT_TRUE(device()
                  .control({{"op", "command"},
                            {"command", cmdline},
                            {"sequence", nlohmann::json::array({{{"pass", true}}, refused})}})
                  .value("ok", false));
  auto unknown = ops.stop_capture(context_, started->pid, "slow");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("Capture failed: Could not tell whether PID " + pid, 0), 0u)
      << unknown.error().message();
  EXPECT_NE(unknown.error().message().find("cat: permission denied"), std::string::npos) << unknown.error().message();
  EXPECT_NE(unknown.error().message().find("left on the device at /data/misc/perfetto-traces/trace"),
            std::string::npos)
      << unknown.error().message();
  EXPECT_TRUE(fs::exists(trace));
  // Only the record of the capture, which still runs.
  EXPECT_EQ(store_files(), (std::vector<std::string>{".slow.started"}));

  // It ends while the stop waits: then its trace is pulled.
  const nlohmann::json gone = {{"stdout", ""},
                               {"stderr", "cat: /proc/" + pid + "/cmdline: No such file or directory\n"},
                               {"exit_code", 1}};
  const nlohmann::json reply = device().control(
      {{"op", "command"},
       {"command", cmdline},
       {"sequence", nlohmann::json::array({{{"pass", true}}, {{"pass", true}}, gone, gone})}});
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  auto stopped = ops.stop_capture(context_, started->pid, "slow");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(store_files(), (std::vector<std::string>{"slow.pftrace"}));
  EXPECT_FALSE(fs::exists(trace));
  device().forget("kill -INT " + pid);
  device().forget(cmdline);
}

TEST_F(CaptureTest, TimedOutCaptureEndsAdbAndTheDevicePerfetto) {
  ASSERT_TRUE(device().set_state({"perf", "hang"}, true));
  PerfOperations::Options o = fast();
  o.capture_grace = std::chrono::seconds(2);
  PerfOperations ops(o);
  CaptureConfig config;
  config.mode = CaptureMode::Lightweight;
  config.app = "com.example.game";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ops.capture_trace(context_, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Capture failed: Perfetto capture timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  const nlohmann::json signals = perf_state("signals");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0][1], "KILL");
  EXPECT_TRUE(perf_state("processes").empty());
  EXPECT_TRUE(store_files().empty());
  EXPECT_FALSE(fs::exists(device().root() / "data/local/tmp/qlix_perfetto_capture.cfg"));
}

TEST_F(CaptureTest, RefusedOutputNamesRunNoAdb) {
  PerfOperations ops(fast());
  const size_t before = device().commands().size();
  for (const char* name : {"", "../x", "/tmp/x", "a/b", ".."}) {
    SCOPED_TRACE(name);
    CaptureConfig config;
    config.output_name = name;
    auto r = ops.capture_trace(context_, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PerfError::Kind::CaptureFailed);
    EXPECT_FALSE(ops.start_capture(context_, config));
    EXPECT_FALSE(ops.stop_capture(context_, 4711, name));
  }
  EXPECT_EQ(device().commands().size(), before);
  CaptureConfig ok;
  ok.output_name = "my_trace";
  ok.mode = CaptureMode::Lightweight;
  auto r = ops.capture_trace(context_, ok);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->trace_path, perf_env_->traces() / "my_trace.pftrace");
}

TEST_F(CaptureTest, FailedPullLeavesNoPartialTrace) {
  const fs::path source = perf_env_->root() / "big.trace";
  testing::make_trace("vr_game", source, 4 << 20);
  ASSERT_TRUE(device().set_state({"perf", "trace_source"}, source.string()));
  // The file transfer breaks off after 64 KiB.
  ASSERT_TRUE(device()
                  .control({{"op", "fault"}, {"kind", "cutoff"}, {"bytes", 65536}, {"service", "sync"}})
                  .value("ok", false));
  PerfOperations ops(fast());
  CaptureConfig config;
  config.output_name = "partial";
  config.mode = CaptureMode::Lightweight;
  auto r = ops.capture_trace(context_, config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Capture failed: Failed to pull trace file: "), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(store_files().empty());
}

TEST_F(CaptureTest, DeviceChecks) {
  PerfOperations ops(fast());
  ASSERT_TRUE(device().set_state({"perf", "perfetto_available"}, false));
  auto r = ops.capture_trace(context_, CaptureConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Perfetto service unavailable: Perfetto binary not found on device");

  // A serial that is not attached ends the capture before anything runs on
  // a headset.
  CaptureConfig elsewhere;
  elsewhere.device = "127.0.0.1:9";
  auto missing = ops.capture_trace(context_, elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ADB error: Device not found: 127.0.0.1:9");

  // An adb that sees no device.
  const fs::path fake = perf_env_->root() / "adb";
  std::ofstream(fake) << "#!/bin/sh\necho 'error: no devices/emulators found' >&2\nexit 1\n";
  fs::permissions(fake, fs::perms(0755));
  qlix_lib::test_support::ScopedEnv env;
  env.set("QLIX_ADB_PATH", fake.string());
  auto none = ops.start_capture(context_, CaptureConfig{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No device connected");
}

TEST(RunningAppTest, ParsesTheResumedActivity) {
  struct Case {
    const char* out;
    const char* app;
  } cases[] = {
      {"  mResumedActivity: ActivityRecord{1a2b u0 com.example.app/.MainActivity t12}\n", "com.example.app"},
      {"mResumedActivity: com.example.x y", "com.example.x"},
      // The package is the component's part before "/", not the first
      // "com." of the line (here the activity's class).
      {"  mResumedActivity: ActivityRecord{1a2 u0 io.example.game/com.unity3d.player.UnityPlayerActivity t12}\n",
       "io.example.game"},
      {"  mResumedActivity: ActivityRecord{1a2 u0 org.example.vr/org.example.vr.Main t3}\n", "org.example.vr"},
      {"mResumedActivity: ActivityRecord{9 u0 com.a.b/com.c.d.Main t1}\nmResumedActivity: ActivityRecord{8 u0 "
       "com.e.f/.X t2}\n",
       "com.a.b"},
      {"mResumedActivity: null\n", "*"},
      {"com.nothing", "*"},
      {"", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(parse_running_app(c.out), c.app);
  }
}

}  // namespace
}  // namespace qlix_lib::core::perf
