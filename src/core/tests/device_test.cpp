// Device operations: the readers of the battery, power-manager and
// controller output, and the operations against the headset stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adb/cli_backend.h"
#include "adb/tests/adb_test_support.h"
#include "core/device.h"
#include "core/tests/operations_support.h"
#include "core/tool_errors.h"

namespace qlix_lib::core::device {
namespace {

using namespace std::chrono_literals;
using testsupport::StandinSuite;

// ---- readers -------------------------------------------------------------

constexpr const char* kBatteryDump =
    "Current Battery Service state:\r\n"
    "  AC powered: false\r\n"
    "  USB powered: true\r\n"
    "  Wireless powered: false\r\n"
    "  Max charging current: 500000\r\n"
    "  status: 2\r\n"
    "  health: 2\r\n"
    "  present: true\r\n"
    "  level: 85\r\n"
    "  scale: 100\r\n"
    "  voltage: 4211\r\n"
    "  temperature: 290\r\n"
    "  technology: Li-ion\r\n";

TEST(DeviceOpsParse, BatteryDumpOfAHeadset) {
  BatteryInfo b = BatteryInfo::parse(kBatteryDump);
  EXPECT_EQ(b.level, 85);
  EXPECT_EQ(b.status, 2);
  EXPECT_EQ(b.health, 2);
  EXPECT_TRUE(b.present);
  EXPECT_FALSE(b.ac_powered);
  EXPECT_TRUE(b.usb_powered);
  EXPECT_EQ(b.temperature, 290);
  EXPECT_EQ(b.voltage, 4211);
  EXPECT_EQ(b.technology, "Li-ion");
  EXPECT_EQ(b.raw_output, kBatteryDump);
}

TEST(DeviceOpsParse, BatteryFieldEdgeCases) {
  struct Case {
    const char* name;
    const char* dump;
    std::int32_t level;
    std::int32_t voltage;
    bool ac_powered;
    const char* technology;
  };
  const Case cases[] = {
      {"indented key with one blank", "    level: 42\n", 42, 0, false, ""},
      {"no blank after the colon", "  level:42\n", 0, 0, false, ""},
      {"capital True is not true", "  AC powered: True\n", 0, 0, false, ""},
      {"signs", "level: +7\nvoltage: -12\n", 7, -12, false, ""},
      {"too large for 32 bits", "voltage: 4294967296\nlevel: 2147483647\n", 2147483647, 0, false, ""},
      {"the smallest 32-bit value", "voltage: -2147483648\n", 0, INT32_MIN, false, ""},
      {"not a number", "level: 85%\nvoltage: 4.2\n", 0, 0, false, ""},
      {"the first matching line wins", "level: 10\nlevel: 20\nAC powered: true\n", 10, 0, true, ""},
      {"a value is trimmed", "technology:   Li-poly  \r\n", 0, 0, false, "Li-poly"},
      {"a prefix of another key does not match", "  levels: 3\n  level_max: 4\n", 0, 0, false, ""},
      {"truncated in the middle of a line", "  level: 85\n  volt", 85, 0, false, ""},
      {"empty dump", "", 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryInfo b = BatteryInfo::parse(c.dump);
    EXPECT_EQ(b.level, c.level);
    EXPECT_EQ(b.voltage, c.voltage);
    EXPECT_EQ(b.ac_powered, c.ac_powered);
    EXPECT_EQ(b.technology, c.technology);
  }
}

TEST(DeviceOpsParse, ProximityStatusLines) {
  struct Case {
    const char* name;
    const char* dump;
    bool enabled;
    std::string_view message;
    std::optional<std::string> prox;
    std::optional<std::string> state;
    std::optional<bool> autosleep;
  };
  const Case cases[] = {
      {"overridden close",
       "VR POWER MANAGER\r\n  State: ON\r\n  Virtual proximity state: CLOSE\r\n  isAutosleepDisabled: true\r\n", false,
       kProximityClose, "CLOSE", "ON", true},
      {"overridden far", "Virtual proximity state: FAR\n", false, kProximityFar, "FAR", std::nullopt, std::nullopt},
      {"lower case is not an override", "  Virtual proximity state: close\n  isAutosleepDisabled: TRUE\n", true,
       kProximityNormal, "close", std::nullopt, false},
      {"the first line wins", "Virtual proximity state: CLOSE\nVirtual proximity state: FAR\n", false, kProximityClose,
       "CLOSE", std::nullopt, std::nullopt},
      {"nothing known", "Can't find service: vrpowermanager\n", true, kProximityNormal, std::nullopt, std::nullopt,
       std::nullopt},
      {"a line trimmed to its bare prefix is no value", "  State: \n", true, kProximityNormal, std::nullopt,
       std::nullopt, std::nullopt},
      {"prefixes are exact", "  state: OFF\n  mState: ON\n", true, kProximityNormal, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProximitySensorStatus s = ProximitySensorStatus::parse(c.dump);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.prox_override, c.prox);
    EXPECT_EQ(s.power_state, c.state);
    EXPECT_EQ(s.autosleep_disabled, c.autosleep);
  }
}

TEST(DeviceOpsParse, ControllerJson) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::vector<ControllerInfo>> want;
  };
  const Case cases[] = {
      {"empty array", "[]\n", std::vector<ControllerInfo>{}},
      {"two controllers, extra key ignored, missing keys empty",
       R"([{"type":"Left","status":"Active","batteryLevel":80,"serial":"L1","trackingStatus":"Tracked","fw":"1"},
           {"type":"Right"}])",
       std::vector<ControllerInfo>{{"Left", "Active", 80, "L1", "Tracked"}, {"Right", "", 0, "", ""}}},
      {"negative level", R"([{"batteryLevel":-1}])", std::vector<ControllerInfo>{{"", "", -1, "", ""}}},
      {"not JSON", "rstest: command not found", std::nullopt},
      {"truncated", R"([{"type":"Left","status":)", std::nullopt},
      {"an object, not an array", R"({"type":"Left"})", std::nullopt},
      {"null for a text", R"([{"type":null}])", std::nullopt},
      {"a text for the level", R"([{"batteryLevel":"80"}])", std::nullopt},
      {"a fraction for the level", R"([{"batteryLevel":80.5}])", std::nullopt},
      {"a level beyond 32 bits", R"([{"batteryLevel":4294967296}])", std::nullopt},
      {"a key given twice", R"([{"type":"Left","type":"Right"}])", std::nullopt},
      {"an unknown key given twice", R"([{"type":"Left","fw":"1","fw":"2"}])",
       std::vector<ControllerInfo>{{"Left", "", 0, "", ""}}},
      {"an array item that is not an object", R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_controllers(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  ControllerInfo c{"Left", "Active", 80, "L1", ""};
  EXPECT_EQ(c.to_json().dump(),
            R"({"type":"Left","status":"Active","batteryLevel":80,"serial":"L1","trackingStatus":""})");
}

TEST(DeviceOpsErrors, MessagesAndToolErrors) {
  const DeviceOpsError none = DeviceOpsError::no_device();
  EXPECT_EQ(none.message(), "No device connected");
  EXPECT_EQ(from_device_ops_error(none).message(), "No device connected");

  const DeviceOpsError missing = DeviceOpsError::adb(adb::AdbError::no_devices());
  EXPECT_EQ(from_device_ops_error(missing).message(), "Device not found: No devices connected");

  const DeviceOpsError settings = DeviceOpsError::settings(config::SettingsError::serialize_failed("bad"));
  EXPECT_EQ(settings.message().rfind("Settings error: ", 0), 0u);
  ASSERT_TRUE(settings.cause().has_value());
  EXPECT_EQ(from_device_ops_error(settings).kind(), qlix_tool_runtime::ToolError::Kind::Internal);
}

// ---- the adb arguments, seen by a recording adb ---------------------------

TEST(DeviceOpsArgs, RebootModeConnectAndDisconnect) {
  adb::testsupport::FakeAdb fake;
  auto backend = std::make_shared<adb::CliBackend>(fake.path());
  DeviceOperations ops(adb::AdbClient{fake.path(), backend}, "SERIAL1");

  ASSERT_TRUE(ops.reboot_device(std::nullopt).has_value());
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"-s", "SERIAL1", "reboot"}));
  ASSERT_TRUE(ops.reboot_device("OTHER", "recovery").has_value());
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"-s", "OTHER", "reboot", "recovery"}));
  ASSERT_TRUE(ops.reboot_device(std::nullopt, "").has_value());
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"-s", "SERIAL1", "reboot"}));

  fake.reset();
  auto refused = ops.reboot_device(std::nullopt, "-w");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DeviceOpsError::Kind::Adb);
  EXPECT_NE(refused.error().message().find("Invalid reboot mode: -w"), std::string::npos);
  EXPECT_FALSE(fake.ran());

  ASSERT_TRUE(ops.disconnect_device(std::nullopt).has_value());
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"disconnect"}));

  fake.set_stdout("  failed to connect to '10.0.0.9:5555': Connection refused\n");
  auto refused_connect = ops.connect_device("10.0.0.9:5555");
  ASSERT_TRUE(refused_connect.has_value());
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"connect", "10.0.0.9:5555"}));
  EXPECT_FALSE(refused_connect->connected);
  EXPECT_EQ(refused_connect->output, "failed to connect to '10.0.0.9:5555': Connection refused");

  fake.reset();
  auto option_like = ops.connect_device("-L");
  ASSERT_FALSE(option_like.has_value());
  EXPECT_EQ(option_like.error().kind(), adb::AdbError::Kind::InvalidAddress);
  EXPECT_FALSE(fake.ran());
}

// ---- against the stand-in --------------------------------------------------

class DeviceOpsStandin : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({"device.json"}); }
  static void TearDownTestSuite() { stop(); }

  static DeviceOperations ops() {
    qlix_lib::core::Context fresh_context;
    auto made = DeviceOperations::make(fresh_context);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return std::move(*made);
  }
};

TEST_F(DeviceOpsStandin, TheDefaultDeviceComesFromTheStoredSettingOnly) {
  write_settings(serial());
  test_support::ScopedEnv env;
  env.set("QLIX_DEVICE", "ignored-by-operations");
  DeviceOperations with_default = ops();
  EXPECT_EQ(with_default.default_device(), serial());
  ASSERT_TRUE(with_default.wake_device(std::nullopt).has_value());

  // Clearing the default: no serial means the one attached headset.
  const size_t before = device().commands().size();
  with_default.with_default_device(std::nullopt);
  ASSERT_TRUE(with_default.wake_device(std::nullopt).has_value());
  EXPECT_GT(device().commands().size(), before);

  // A serial argument proceeds whatever the settings say.
  write_settings("not-attached");
  ASSERT_TRUE(ops().wake_device(serial()).has_value());
  nlohmann::json inputs = device().state({"inputs"});
  ASSERT_TRUE(inputs.is_array() && !inputs.empty());
  EXPECT_EQ(inputs.back().value("code", ""), "224");
  EXPECT_EQ(device().commands().back(), "input keyevent 224");
}

TEST_F(DeviceOpsStandin, ASerialThatIsNotAttachedIsTheBridgesError) {
  auto missing = ops().get_battery_info(std::string("127.0.0.1:1"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DeviceOpsError::Kind::Adb);
  EXPECT_EQ(missing.error().adb_error()->kind(), adb::AdbError::Kind::DeviceNotFound);
}

TEST_F(DeviceOpsStandin, ListInfoAndConnect) {
  DeviceOperations o = ops();
  auto listed = o.list_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, serial());

  auto info = o.get_device_info(serial());
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->android_version, "12");

  auto again = o.connect_device(serial());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->connected);
  EXPECT_EQ(again->output, "already connected to " + serial());

  auto refused = o.connect_device("127.0.0.1:1");
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_FALSE(refused->connected);
  EXPECT_NE(refused->output.find("127.0.0.1:1"), std::string::npos);
}

TEST_F(DeviceOpsStandin, BatteryOfTheHeadset) {
  auto b = ops().get_battery_info(serial());
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->level, 85);
  EXPECT_EQ(b->voltage, 4211);
  EXPECT_EQ(b->temperature, 290);
  EXPECT_TRUE(b->usb_powered);
  EXPECT_FALSE(b->ac_powered);
  EXPECT_EQ(b->technology, "Li-ion");
  EXPECT_EQ(device().commands().back(), "dumpsys battery");
}

TEST_F(DeviceOpsStandin, ADumpThatIsNoReadingFailsWithTheDeviceWords) {
  // Each comes with status 0. Regression: the battery read as level 0 and
  // the sensor as "enabled (normal behavior)".
  const std::string denial =
      "Permission Denial: can't dump battery from from pid=4321, uid=2000 due to missing android.permission.DUMP";
  struct Case {
    const char* name;
    std::string dump;
    std::string words;
  };
  const Case cases[] = {
      {"a refusal", "\n" + denial + "\n", denial},
      {"a refusal as an exception", "java.lang.SecurityException: not allowed\n",
       "java.lang.SecurityException: not allowed"},
      {"the service's words", "Error: service not ready\n", "it said: Error: service not ready"},
      {"a heading alone", "Current Battery Service state:\n", "it said: Current Battery Service state:"},
  };
  DeviceOperations o = ops();
  ASSERT_TRUE(device().checkpoint());
  const std::shared_ptr<void> restore(nullptr, [](void*) { device().restore(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* dump : {"dumpsys battery", "dumpsys vrpowermanager"}) {
      ASSERT_TRUE(device().answer(dump, c.dump, 0));
    }
    auto battery = o.get_battery_info(serial());
    ASSERT_FALSE(battery.has_value()) << "level " << battery->level;
    EXPECT_NE(battery.error().message().find(c.words), std::string::npos) << battery.error().message();
    auto status = o.get_proximity_sensor_status(serial());
    ASSERT_FALSE(status.has_value()) << status->message;
    EXPECT_NE(status.error().message().find(c.words), std::string::npos) << status.error().message();
  }
  // A report without the override line is one with no override; a battery
  // report with its level line is read.
  ASSERT_TRUE(device().answer("dumpsys vrpowermanager", "VR POWER MANAGER\n  State: ON\n", 0));
  ASSERT_TRUE(device().answer("dumpsys battery", "Current Battery Service state:\n  level: 7\n", 0));
  auto status = o.get_proximity_sensor_status(serial());
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->message, kProximityNormal);
  auto battery = o.get_battery_info(serial());
  ASSERT_TRUE(battery.has_value()) << battery.error().message();
  EXPECT_EQ(battery->level, 7);
}

TEST_F(DeviceOpsStandin, ProximityOverrideBroadcastsAndStatus) {
  DeviceOperations o = ops();
  auto disabled = o.disable_proximity_sensor(serial(), 5000);
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message();
  EXPECT_NE(disabled->find("Broadcast completed"), std::string::npos);
  EXPECT_EQ(device().commands().back(), "am broadcast -a com.ambrel.vrpowermanager.prox_close --ei duration 5000");
  nlohmann::json last = device().state({"broadcasts"}).back();
  EXPECT_EQ(last.value("action", ""), "com.ambrel.vrpowermanager.prox_close");
  EXPECT_EQ(last["extras"].value("duration", ""), "5000");

  ASSERT_TRUE(o.disable_proximity_sensor(serial(), std::nullopt).has_value());
  EXPECT_EQ(device().commands().back(), "am broadcast -a com.ambrel.vrpowermanager.prox_close");
  ASSERT_TRUE(o.enable_proximity_sensor(serial()).has_value());
  EXPECT_EQ(device().state({"broadcasts"}).back().value("action", ""), "com.ambrel.vrpowermanager.automation_disable");

  auto status = o.get_proximity_sensor_status(serial());
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_FALSE(status->enabled);
  EXPECT_EQ(status->message, kProximityClose);
  EXPECT_EQ(status->power_state, "ON");
  EXPECT_EQ(status->autosleep_disabled, true);
}

TEST_F(DeviceOpsStandin, ControllersAndOutputThatIsNotJson) {
  DeviceOperations o = ops();
  auto controllers = o.get_controllers_info(serial());
  ASSERT_TRUE(controllers.has_value()) << controllers.error().message();
  ASSERT_EQ(controllers->size(), 2u);
  EXPECT_EQ((*controllers)[0], (ControllerInfo{"Left Touch", "Active", 80, "1WMHL000A1", "Tracked"}));
  EXPECT_EQ((*controllers)[1].battery_level, -1);

  const std::string noise = "rstest: service not ready " + std::string(300, 'x');
  ASSERT_TRUE(
      device().control({{"op", "command"}, {"command", "rstest info --json"}, {"stdout", noise}}).value("ok", false));
  testsupport::TargetLog log("core::device");
  // Regression: an answer that is not the list read as no controllers.
  auto refused = o.get_controllers_info(serial());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Failed to parse ADB output: rstest info --json did not answer with the controller list (" +
                parse_controllers(noise).error() + "); it said: " + noise.substr(0, 200));
  const std::string text = log.text();
  const std::string head = "warning Failed to parse rstest info output: ";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  const size_t raw = text.find(". Raw output: ");
  ASSERT_NE(raw, std::string::npos);
  EXPECT_EQ(text.substr(raw + 14, text.size() - raw - 15), noise.substr(0, 200));
}

// Rebooting takes the headset away for a moment, so it has a suite of its own.
class DeviceOpsReboot : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({"device.json"}); }
  static void TearDownTestSuite() { stop(); }

  static bool back_online() {
    qlix_lib::core::Context fresh_context;
    auto o = DeviceOperations::make(fresh_context);
    for (int i = 0; i < 200 && o; ++i) {
      if (o->wake_device(serial())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(DeviceOpsReboot, TheRequestedModeReachesTheDevice) {
  write_settings(serial());
  qlix_lib::core::Context fresh_context;
  auto o = DeviceOperations::make(fresh_context);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  ASSERT_TRUE(o->reboot_device(std::nullopt, "bootloader").has_value());
  nlohmann::json reboots = device().state({"reboots"});
  ASSERT_TRUE(reboots.is_array() && reboots.size() == 1u) << reboots.dump();
  EXPECT_EQ(reboots[0].value("mode", "?"), "bootloader");

  ASSERT_TRUE(back_online());
  ASSERT_TRUE(o->reboot_device(std::nullopt).has_value());
  reboots = device().state({"reboots"});
  ASSERT_EQ(reboots.size(), 2u) << reboots.dump();
  EXPECT_EQ(reboots[1].value("mode", "?"), "");
}

}  // namespace
}  // namespace qlix_lib::core::device
