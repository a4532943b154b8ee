// Health check: the graders of the six probes, the verdict, the text form,
// and the probes running concurrently against the headset stand-in.
#include "core/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "core/testing.h"
#include "core/tests/feature_standin.h"

namespace {

using namespace qlix_lib::core::health;
using qlix_lib::adb::AdbError;
using qlix_lib::core::feature_tests::StandinSuite;
using qlix_lib::core::feature_tests::write_file;

ProbeAnswer out(std::string text) { return text; }
ProbeAnswer failed() { return tl::unexpected(AdbError::command_failed("device offline")); }

struct GradeCase {
  const char* label;
  HealthCheckItem (*grade)(const ProbeAnswer&);
  ProbeAnswer answer;
  CheckStatus status;
  std::string detail;
};

TEST(HealthOpsGrade, EveryProbe) {
  const GradeCase cases[] = {
      {"ok", grade_connectivity, out("ok\n"), CheckStatus::Pass, "ADB connection active"},
      {"odd", grade_connectivity, out(" hello \n"), CheckStatus::Warn, "ADB responded with unexpected output: hello"},
      {"down", grade_connectivity, failed(), CheckStatus::Fail,
       "Cannot reach device: ADB command failed: device offline"},

      {"model", grade_device_info, out("Zelt One"), CheckStatus::Pass, "Zelt One"},
      {"blank model", grade_device_info, out(" \t\n"), CheckStatus::Warn, "Could not determine device model"},
      {"no model", grade_device_info, failed(), CheckStatus::Fail,
       "Failed to query device info: ADB command failed: device offline"},

      {"on", grade_display_state, out("Display Power: state=ON\n"), CheckStatus::Pass, "Display is ON"},
      {"off", grade_display_state, out("Display Power: state=OFF\n"), CheckStatus::Warn,
       "Display is OFF (device may be sleeping)"},
      {"doze", grade_display_state, out("Display Power: state=DOZE\n"), CheckStatus::Pass,
       "Display state: Display Power: state=DOZE"},
      {"no display", grade_display_state, failed(), CheckStatus::Skip, "Could not query display state"},
      {"an empty answer is no state", grade_display_state, out(""), CheckStatus::Skip, "Could not query display state"},

      {"85", grade_battery, out("  level: 85\n"), CheckStatus::Pass, "85%"},
      {"20", grade_battery, out("  level: 20\n"), CheckStatus::Pass, "20%"},
      {"19", grade_battery, out("  level: 19\n"), CheckStatus::Warn, "19%"},
      {"15", grade_battery, out("  level: +15\r\n"), CheckStatus::Warn, "15%"},
      {"10", grade_battery, out("  level: 10\n"), CheckStatus::Warn, "10%"},
      {"9", grade_battery, out("  level: 9\n"), CheckStatus::Fail, "9%"},
      {"bare", grade_battery, out("42"), CheckStatus::Pass, "42%"},
      {"last colon", grade_battery, out("a: b: 50"), CheckStatus::Pass, "50%"},
      {"garbled", grade_battery, out("  level: full\n"), CheckStatus::Skip,
       "Could not parse battery level:   level: full\n"},
      {"empty", grade_battery, out(""), CheckStatus::Skip, "Could not parse battery level: "},
      {"no battery", grade_battery, failed(), CheckStatus::Skip, "Could not query battery"},

      {"102399", grade_storage, out("/dev/block/dm-33 115289600 115187201 102399 99% /data\n"), CheckStatus::Fail,
       "99 MB available"},
      {"102400", grade_storage, out("/dev/block/dm-33 1 1 102400 99% /data\n"), CheckStatus::Warn, "100 MB available"},
      {"511999", grade_storage, out("/dev/block/dm-33 1 1 511999 99% /data\n"), CheckStatus::Warn, "499 MB available"},
      {"512000", grade_storage, out("/dev/block/dm-33 1 1 512000 99% /data\n"), CheckStatus::Pass, "500 MB available"},
      {"1048575", grade_storage, out("/dev/block/dm-33 1 1 1048575 50% /data"), CheckStatus::Pass, "1023 MB available"},
      {"1048576", grade_storage, out("/dev/block/dm-33 1 1 1048576 50% /data"), CheckStatus::Pass, "1 GB available"},
      {"90 GB", grade_storage, out("/dev/block/dm-33 115289600 20480000  94809600  18% /data\n"), CheckStatus::Pass,
       "90 GB available"},
      {"short", grade_storage, out("df: /data: No such file\n"), CheckStatus::Skip,
       "Could not parse storage info: df: /data: No such file\n"},
      {"word", grade_storage, out("/dev/block/dm-33 1 1 lots 50% /data"), CheckStatus::Skip,
       "Could not parse storage info: /dev/block/dm-33 1 1 lots 50% /data"},
      {"no storage", grade_storage, failed(), CheckStatus::Skip, "Could not query storage"},

      {"dumped", grade_ui_responsive, out("UI hierchary dumped to: /dev/null\n"), CheckStatus::Pass,
       "UI automation available"},
      {"xml", grade_ui_responsive, out("ERROR: null root node returned by UiTestAutomationBridge. xml"),
       CheckStatus::Pass, "UI automation available"},
      {"killed", grade_ui_responsive, out("Killed\n"), CheckStatus::Warn, "UI dump returned: Killed"},
      {"no ui", grade_ui_responsive, failed(), CheckStatus::Fail, "UI automation not responding"},
  };
  for (const GradeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const HealthCheckItem item = c.grade(c.answer);
    EXPECT_EQ(item.status, c.status);
    EXPECT_EQ(item.detail, c.detail);
  }
}

HealthCheckItem with(CheckStatus status) { return HealthCheckItem{"x", status, "d"}; }

TEST(HealthOpsSummary, VerdictAndExitStatus) {
  using S = CheckStatus;
  struct Case {
    std::vector<CheckStatus> statuses;
    bool healthy;
    int exit_status;
    const char* message;
  };
  const Case cases[] = {
      {{S::Pass, S::Pass, S::Pass, S::Pass, S::Pass, S::Pass}, true, 0, "Device healthy (6/6 checks passed)"},
      {{S::Pass, S::Pass, S::Skip, S::Pass, S::Pass, S::Pass}, true, 0, "Device healthy (5/6 checks passed)"},
      {{S::Pass, S::Pass, S::Pass, S::Warn, S::Pass, S::Pass}, true, 0, "Device healthy (5 passed, 1 warning(s))"},
      {{S::Fail, S::Fail, S::Skip, S::Skip, S::Skip, S::Fail},
       false,
       1,
       "Device NOT healthy (3 failure(s), 0 warning(s), 0 passed)"},
      {{S::Pass, S::Warn, S::Fail, S::Skip, S::Pass, S::Pass},
       false,
       1,
       "Device NOT healthy (1 failure(s), 1 warning(s), 3 passed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<HealthCheckItem> items;
    for (CheckStatus s : c.statuses) items.push_back(with(s));
    const HealthCheckResult r = summarize(items);
    EXPECT_EQ(r.healthy, c.healthy);
    EXPECT_EQ(r.exit_status(), c.exit_status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.checks, items);
  }
}

TEST(HealthOpsPrint, TextAndJson) {
  const HealthCheckResult r = summarize({
      HealthCheckItem{"connectivity", CheckStatus::Pass, "ADB connection active"},
      HealthCheckItem{"battery", CheckStatus::Warn, "15%"},
      HealthCheckItem{"display", CheckStatus::Skip, "Could not query display state"},
      HealthCheckItem{"a_name_longer_than_16", CheckStatus::Fail, "x"},
  });
  std::ostringstream text;
  print_health_check(r, text);
  EXPECT_EQ(text.str(),
            "  [PASS] connectivity     ADB connection active\n"
            "  [WARN] battery          15%\n"
            "  [SKIP] display          Could not query display state\n"
            "  [FAIL] a_name_longer_than_16 x\n"
            "\n"
            "Device NOT healthy (1 failure(s), 1 warning(s), 1 passed)\n");
  const HealthCheckResult one = summarize({HealthCheckItem{"battery", CheckStatus::Warn, "15%"}});
  EXPECT_EQ(one.to_json().dump(), R"({"healthy":true,"pass_count":0,"warn_count":1,"fail_count":0,)"
                                  R"("checks":[{"name":"battery","status":"warn","detail":"15%"}],)"
                                  R"j("message":"Device healthy (0 passed, 1 warning(s))"})j");
}

class HealthOps : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() { stop(); }

  static std::vector<std::string> names(const HealthCheckResult& r) {
    std::vector<std::string> out;
    for (const HealthCheckItem& c : r.checks) out.push_back(c.name);
    return out;
  }
};

TEST_F(HealthOps, HealthyHeadset) {
  qlix_lib::core::Context fresh_context;
  auto ops = HealthOperations::make(fresh_context);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  ops->with_default_device(std::nullopt);
  const HealthCheckResult r = ops->run_health_check(std::nullopt);
  EXPECT_EQ(names(r), (std::vector<std::string>{"connectivity", "device_info", "display", "battery", "storage",
                                                "ui_responsive"}));
  for (const HealthCheckItem& c : r.checks) EXPECT_EQ(c.status, CheckStatus::Pass) << c.name << ": " << c.detail;
  EXPECT_EQ(r.checks[1].detail, "Zelt One");
  EXPECT_EQ(r.checks[3].detail, "85%");
  EXPECT_EQ(r.checks[4].detail, "90 GB available");
  EXPECT_EQ(r.message, "Device healthy (6/6 checks passed)");
  EXPECT_EQ(r.exit_status(), 0);
}

TEST_F(HealthOps, LowBatteryAndSleepingDisplayWarn) {
  qlix_lib::core::Context fresh_context;
  auto ops = HealthOperations::make(fresh_context);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  ASSERT_TRUE(device().set_state({"battery", "level"}, 15));
  ASSERT_TRUE(device().set_state({"power", "display"}, "OFF"));
  const HealthCheckResult r = ops->run_health_check(serial());
  ASSERT_TRUE(device().set_state({"battery", "level"}, 85));
  ASSERT_TRUE(device().set_state({"power", "display"}, "ON"));
  EXPECT_EQ(r.checks[2].detail, "Display is OFF (device may be sleeping)");
  EXPECT_EQ(r.checks[3].status, CheckStatus::Warn);
  EXPECT_EQ(r.checks[3].detail, "15%");
  EXPECT_EQ(r.message, "Device healthy (4 passed, 2 warning(s))");
  EXPECT_EQ(r.exit_status(), 0);
}

TEST_F(HealthOps, UnreachableDeviceIsAReportNotAnError) {
  qlix_lib::core::Context fresh_context;
  auto ops = HealthOperations::make(fresh_context);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  const HealthCheckResult r = ops->run_health_check("127.0.0.1:1");
  std::vector<CheckStatus> statuses;
  for (const HealthCheckItem& c : r.checks) statuses.push_back(c.status);
  EXPECT_EQ(statuses, (std::vector<CheckStatus>{CheckStatus::Fail, CheckStatus::Fail, CheckStatus::Skip,
                                                CheckStatus::Skip, CheckStatus::Skip, CheckStatus::Fail}));
  EXPECT_EQ(r.message, "Device NOT healthy (3 failure(s), 0 warning(s), 0 passed)");
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.exit_status(), 1);
}

TEST_F(HealthOps, ProbesRunConcurrently) {
  using Clock = std::chrono::steady_clock;
  qlix_lib::core::Context fresh_context;
  auto ops = HealthOperations::make(fresh_context);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  ASSERT_TRUE(device().control({{"op", "fault"}, {"kind", "delay"}, {"ms", 300}}).value("ok", false));

  const auto client = ops->get_client(serial());
  auto t0 = Clock::now();
  const HealthCheckItem single = ops->check_connectivity(client);
  const auto one_probe = Clock::now() - t0;
  EXPECT_EQ(single.status, CheckStatus::Pass);

  t0 = Clock::now();
  const HealthCheckResult r = ops->run_health_check(serial());
  const auto all_probes = Clock::now() - t0;
  device().control({{"op", "clear_faults"}});

  EXPECT_EQ(r.pass_count, 6u) << r.message;
  EXPECT_GE(one_probe, std::chrono::milliseconds(300));
  // Six probes one after another would take six times as long.
  EXPECT_LT(all_probes, one_probe * 3) << "one probe "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(one_probe).count()
                                       << " ms, six probes "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(all_probes).count()
                                       << " ms";
}

TEST_F(HealthOps, UnreadableSettingsStopConstruction) {
  write_file(config_dir() / "config.json", "{\"default_device\": 5}");
  qlix_lib::core::Context fresh_context;
  auto ops = HealthOperations::make(fresh_context);
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error().kind(), HealthError::Kind::Settings);
  EXPECT_TRUE(ops.error().message().starts_with("Settings error: ")) << ops.error().message();
}

// The health and configure-testing errors share their three builders: each
// gives its kind, its message and the wrapped error as the cause.
TEST(HealthOpsErrors, BridgeSettingsAndStepFailures) {
  using qlix_lib::config::SettingsError;
  using qlix_lib::core::testing::ConfigureTestingError;
  const AdbError bridge = AdbError::command_failed("device offline");
  const SettingsError settings = SettingsError::serialize_failed("bad value");

  EXPECT_EQ(HealthError::adb(bridge).kind(), HealthError::Kind::Adb);
  EXPECT_EQ(HealthError::adb(bridge).message(), "ADB error: " + bridge.message());
  EXPECT_EQ(HealthError::adb(bridge).cause()->message(), qlix_lib::Error::from(bridge).message());
  EXPECT_EQ(HealthError::settings(settings).kind(), HealthError::Kind::Settings);
  EXPECT_EQ(HealthError::settings(settings).message(), "Settings error: " + settings.message());
  EXPECT_EQ(HealthError::failed("no battery").kind(), HealthError::Kind::CheckFailed);
  EXPECT_EQ(HealthError::failed("no battery").message(), "Health check failed: no battery");
  EXPECT_EQ(HealthError::failed("no battery").debug(), "CheckFailed(\"no battery\")");
  EXPECT_FALSE(HealthError::failed("no battery").cause().has_value());

  EXPECT_EQ(ConfigureTestingError::adb(bridge).message(), "ADB error: " + bridge.message());
  EXPECT_EQ(ConfigureTestingError::settings(settings).kind(), ConfigureTestingError::Kind::Settings);
  EXPECT_EQ(ConfigureTestingError::failed("locked").kind(), ConfigureTestingError::Kind::ConfigFailed);
  EXPECT_EQ(ConfigureTestingError::failed("locked").message(), "Configuration failed: locked");
}

}  // namespace
