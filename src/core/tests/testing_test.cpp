// Configure-testing: value validation, the saved-originals file, the text
// form, and setup and restore against the headset stand-in.
#include "core/testing.h"

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

#include "core/feature_support.h"
#include "core/tests/feature_standin.h"

namespace {

using namespace qlix_lib::core::testing;
using qlix_lib::core::feature_tests::read_file;
using qlix_lib::core::feature_tests::StandinSuite;
using qlix_lib::core::feature_tests::write_file;
namespace fs = std::filesystem;
namespace support = qlix_lib::core::support;

TEST(TestingOpsValidate, RecordedValues) {
  struct Case {
    const char* key;
    const char* value;
    bool valid;
  };
  const Case cases[] = {
      {"screen_off_timeout", "60000", true},
      {"screen_off_timeout", "1", true},
      {"screen_off_timeout", "86400000", true},
      {"screen_off_timeout", "+86400000", true},
      {"screen_off_timeout", "0", false},
      {"screen_off_timeout", "86400001", false},
      {"screen_off_timeout", "-5", false},
      {"screen_off_timeout", "1e3", false},
      {"screen_off_timeout", "", false},
      {"stay_on_while_plugged_in", "0", true},
      {"stay_on_while_plugged_in", "7", true},
      {"stay_on_while_plugged_in", "8", false},
      {"stay_on_while_plugged_in", "three", false},
      {"window_animation_scale", "1.0", true},
      {"window_animation_scale", "0", true},
      {"transition_animation_scale", "10.0", true},
      {"transition_animation_scale", "10", true},
      {"animator_duration_scale", "+.5", true},
      {"animator_duration_scale", "1e1", true},
      {"animator_duration_scale", "10.5", false},
      {"animator_duration_scale", "-0.5", false},
      {"animator_duration_scale", "nan", false},
      {"animator_duration_scale", "inf", false},
      {"animator_duration_scale", "fast", false},
      {"animator_duration_scale", "1.0 ", false},
      {"animator_duration_scale", "+-1", false},
      {"immersive_mode_confirmations", "anything at all", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(validate_setting_value(c.key, c.value), c.valid);
  }
}

TEST(TestingOpsFile, NamesAndFormat) {
  struct Case {
    std::optional<std::string> serial;
    const char* key;
  };
  const Case cases[] = {
      {std::nullopt, "default"},
      {"1WMHH812345678", "1WMHH812345678"},
      {"emulator-5554", "emulator-5554"},
      {"192.168.1.5:5555", "192_168_1_5_5555"},
      {"../x", "___x"},
      {"a/b\\c d", "a_b_c_d"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // letters of any script stay
      {"\xff", "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial.value_or("(none)"));
    EXPECT_EQ(support::device_file_key(c.serial), c.key);
  }

  EXPECT_EQ(serialize_originals({{"global.window_animation_scale", "1.0"}, {"system.screen_off_timeout", "60000"}}),
            "{\n  \"values\": {\n    \"global.window_animation_scale\": \"1.0\",\n"
            "    \"system.screen_off_timeout\": \"60000\"\n  }\n}");
  EXPECT_EQ(serialize_originals({}), "{\n  \"values\": {}\n}");
  // A setting that was absent on the device is listed as such.
  const Originals with_absent{{"global.a", "1"}, {"secure.b", std::nullopt}};
  const std::string text = serialize_originals(with_absent);
  EXPECT_EQ(text, "{\n  \"values\": {\n    \"global.a\": \"1\"\n  },\n  \"absent\": [\n    \"secure.b\"\n  ]\n}");
  EXPECT_EQ(parse_originals(text).value(), with_absent);
}

TEST(TestingOpsFile, Reading) {
  struct Case {
    const char* text;
    std::optional<Originals> want;  // none: an error
  };
  const Case cases[] = {
      {R"({"values": {"global.a": "1"}})", Originals{{"global.a", "1"}}},
      {R"({"values": {}, "written_by": "someone"})", Originals{}},
      {R"([{"global.a": "1"}])", Originals{{"global.a", "1"}}},
      {R"([])", std::nullopt},
      {R"([{}, {}])", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"values": {"global.a": 1}})", std::nullopt},
      {R"({"values": []})", std::nullopt},
      {R"({"values": {"a": "1", "a": "2"}})", std::nullopt},
      {R"({"values": {}, "absent": "secure.b"})", std::nullopt},
      {R"({"values": {}, "absent": [1]})", std::nullopt},
      {R"("values")", std::nullopt},
      {"{\"values\": {", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_originals(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(parse_originals("{}").error(), "missing field `values`");
}

TEST(TestingOpsPrint, TextAndJson) {
  ConfigureTestingResult r;
  r.success = false;
  r.mode = "setup";
  r.changes = {{"global", "window_animation_scale", "0.0", true},
               {"broadcast", "proximity_sensor", "disabled for 2 hours", false}};
  r.applied_count = 1;
  r.failed_count = 1;
  r.message = "Configuration partially applied (1 succeeded, 1 failed)";
  std::ostringstream out;
  print_configure_result(r, out);
  EXPECT_EQ(out.str(),
            "  [OK] global.window_animation_scale = 0.0\n"
            "  [FAIL] broadcast.proximity_sensor = disabled for 2 hours\n"
            "\n"
            "Configuration partially applied (1 succeeded, 1 failed)\n");
  EXPECT_EQ(
      r.to_json().dump(),
      R"({"success":false,"mode":"setup","changes":[)"
      R"({"namespace":"global","key":"window_animation_scale","value":"0.0","success":true},)"
      R"({"namespace":"broadcast","key":"proximity_sensor","value":"disabled for 2 hours","success":false}],)"
      R"j("applied_count":1,"failed_count":1,"message":"Configuration partially applied (1 succeeded, 1 failed)"})j");
  EXPECT_EQ(r.exit_status(), 1);
}

class TestingOps : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() { stop(); }

  void SetUp() override {
    StandinSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (factory_.is_null()) factory_ = device().state({"settings"});
    ASSERT_TRUE(device().set_state({"settings"}, factory_));
    qlix_lib::core::Context fresh_context;
    auto made = ConfigureTestingOperations::make(fresh_context);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ops_.emplace(std::move(*made));
  }

  static nlohmann::json settings() { return device().state({"settings"}); }
  static fs::path originals_file(const std::string& key) {
    return config_dir() / ("testing-originals-" + key + ".json");
  }
  // The record of the attached headset, however a run named it.
  static fs::path headset_file() {
    std::string key = serial();
    for (char& c : key) {
      if (c == '.' || c == ':') c = '_';
    }
    return originals_file(key);
  }
  static std::vector<std::string> values(const ConfigureTestingResult& r) {
    std::vector<std::string> out;
    for (const SettingChange& c : r.changes) out.push_back(c.value);
    return out;
  }

  void check_failed_reads(bool with_cut);

  static inline nlohmann::json factory_;
  std::optional<ConfigureTestingOperations> ops_;
};

TEST_F(TestingOps, SetupThenRestoreLeavesTheSettingsAsTheyWere) {
  const nlohmann::json before = settings();
  ASSERT_TRUE(device().set_state({"broadcasts"}, nlohmann::json::array()));

  const auto made = ops_->setup(serial());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const ConfigureTestingResult& setup = *made;
  EXPECT_TRUE(setup.success);
  EXPECT_EQ(setup.applied_count, 7u);
  EXPECT_EQ(setup.message, "Device configured for testing (7 settings applied)");
  EXPECT_EQ(setup.exit_status(), 0);
  EXPECT_EQ(values(setup),
            (std::vector<std::string>{"0.0", "0.0", "0.0", "7", "1800000", "confirmed", "disabled for 2 hours"}));
  EXPECT_EQ(device().state({"settings", "global", "window_animation_scale"}), "0.0");
  EXPECT_EQ(device().state({"settings", "system", "screen_off_timeout"}), "1800000");
  EXPECT_EQ(device().state({"settings", "secure", "immersive_mode_confirmations"}), "confirmed");

  std::string key = serial();
  for (char& c : key) {
    if (c == '.' || c == ':') c = '_';
  }
  const auto saved = read_file(originals_file(key));
  ASSERT_TRUE(saved.has_value());
  // The immersive-mode setting was unset and is recorded as absent.
  EXPECT_EQ(parse_originals(*saved).value(), (Originals{{"global.animator_duration_scale", "1.0"},
                                                        {"global.stay_on_while_plugged_in", "0"},
                                                        {"global.transition_animation_scale", "1.0"},
                                                        {"global.window_animation_scale", "1.0"},
                                                        {"secure.immersive_mode_confirmations", std::nullopt},
                                                        {"system.screen_off_timeout", "60000"}}));

  const ConfigureTestingResult restore = ops_->restore(serial()).value();
  EXPECT_TRUE(restore.success);
  EXPECT_EQ(restore.message, "Device restored to original settings (7 settings reverted)");
  EXPECT_EQ(values(restore), (std::vector<std::string>{"1.0", "1.0", "1.0", "0", "60000", "(deleted)", "re-enabled"}));
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(originals_file(key)));

  const nlohmann::json broadcasts = device().state({"broadcasts"});
  ASSERT_EQ(broadcasts.size(), 2u);
  EXPECT_EQ(broadcasts[0].value("action", ""), "com.ambrel.vrpowermanager.prox_close");
  EXPECT_EQ(broadcasts[1].value("action", ""), "com.ambrel.vrpowermanager.automation_disable");
}

TEST_F(TestingOps, SecondSetupKeepsTheTrueOriginals) {
  // Regression: a second setup recorded the test values of the first one as
  // the originals, so restore could never bring the device back.
  const nlohmann::json before = settings();
  ASSERT_TRUE(ops_->setup(std::nullopt)->success);
  ASSERT_TRUE(ops_->setup(std::nullopt)->success);
  const ConfigureTestingResult restore = ops_->restore(std::nullopt).value();
  EXPECT_TRUE(restore.success) << restore.message;
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(originals_file("default")));
}

// The user's own settings, as a headset in daily use holds them.
const nlohmann::json kUserSettings = {
    {"global",
     {{"window_animation_scale", "0.5"},
      {"transition_animation_scale", "0.5"},
      {"animator_duration_scale", "0.5"},
      {"stay_on_while_plugged_in", "3"}}},
    {"system", {{"screen_off_timeout", "300000"}}},
    {"secure", {{"immersive_mode_confirmations", "com.example.game"}}},
};

TEST_F(TestingOps, FailedRestoreKeepsTheOriginals) {
  // Regression: restore deleted the record even when a change failed, so a
  // second attempt fell back to factory defaults.
  const nlohmann::json before = settings();
  ASSERT_TRUE(ops_->setup(std::nullopt)->success);
  const std::string failing = "settings put system screen_off_timeout '60000'";
  ASSERT_TRUE(device().answer(failing, "", 1, "java.lang.SecurityException: denied\n"));
  const ConfigureTestingResult failed = ops_->restore(std::nullopt).value();
  ASSERT_TRUE(device().forget(failing));
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.failed_count, 1u);
  EXPECT_EQ(failed.message, "Restore partially applied (6 succeeded, 1 failed)");
  EXPECT_EQ(failed.exit_status(), 1);
  // The failed change carries the device's words, in both forms.
  EXPECT_EQ(failed.changes[4].error, "ADB command failed: java.lang.SecurityException: denied\n");
  std::ostringstream text;
  print_configure_result(failed, text);
  EXPECT_NE(text.str().find("  [FAIL] system.screen_off_timeout = 60000 (ADB command failed: "
                            "java.lang.SecurityException: denied)\n"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(failed.to_json()["changes"][4].value("error", ""), *failed.changes[4].error);
  EXPECT_FALSE(failed.to_json()["changes"][3].contains("error"));
  // Regression: the record stayed whole, so the next restore put back
  // again what was already back, over the values the user set meanwhile.
  // It keeps only what is still to put back.
  ASSERT_TRUE(fs::exists(headset_file()));
  EXPECT_EQ(parse_originals(read_file(headset_file()).value()).value(),
            (Originals{{"system.screen_off_timeout", "60000"}}));
  ASSERT_TRUE(device().set_state({"settings", "global", "window_animation_scale"}, "0.5"));

  const ConfigureTestingResult again = ops_->restore(std::nullopt).value();
  EXPECT_TRUE(again.success) << again.message;
  EXPECT_EQ(values(again), (std::vector<std::string>{"60000", "re-enabled"}));
  nlohmann::json want = before;
  want["global"]["window_animation_scale"] = "0.5";
  EXPECT_EQ(settings(), want);
  EXPECT_FALSE(fs::exists(headset_file()));
}

TEST_F(TestingOps, ASettingTheDeviceRefusedToChangeIsNotRecorded) {
  // Regression: the record was kept whole whatever the puts did, so a
  // restore later wrote the "originals" of settings setup never changed
  // over the values the user had set since.
  for (const auto& [ns, values] : kUserSettings.items()) {
    for (const auto& [key, value] : values.items()) ASSERT_TRUE(device().set_state({"settings", ns, key}, value));
  }
  const nlohmann::json before = settings();
  const nlohmann::json refusals[] = {
      {{"stderr", "java.lang.SecurityException: Permission denial\n"}, {"exit_code", 255}},
      {{"exit_code", 1}},
  };
  for (const nlohmann::json& refusal : refusals) {
    SCOPED_TRACE(refusal.dump());
    // Every change refused: nothing was changed, so nothing is recorded.
    nlohmann::json request = refusal;
    request["op"] = "pattern";
    request["glob"] = "settings put *";
    ASSERT_TRUE(device().control(request).value("ok", false));
    const ConfigureTestingResult none = ops_->setup(std::nullopt).value();
    ASSERT_TRUE(device().control({{"op", "unpattern"}, {"glob", "settings put *"}}).value("ok", false));
    EXPECT_EQ(none.message, "Configuration partially applied (1 succeeded, 6 failed)");
    EXPECT_EQ(none.exit_status(), 1);
    EXPECT_FALSE(fs::exists(headset_file()));
    EXPECT_EQ(settings(), before);
    ASSERT_TRUE(device().set_state({"settings", "system", "screen_off_timeout"}, "120000"));
    EXPECT_FALSE(ops_->restore(std::nullopt).has_value());
    EXPECT_EQ(device().state({"settings", "system", "screen_off_timeout"}), "120000");
    ASSERT_TRUE(device().set_state({"settings", "system", "screen_off_timeout"}, "300000"));

    // One refused: the others are recorded and go back; the refused one
    // keeps what the user sets meanwhile.
    request["glob"] = "settings put system screen_off_timeout *";
    ASSERT_TRUE(device().control(request).value("ok", false));
    const ConfigureTestingResult one = ops_->setup(std::nullopt).value();
    ASSERT_TRUE(device().control({{"op", "unpattern"}, {"glob", request["glob"]}}).value("ok", false));
    EXPECT_EQ(one.message, "Configuration partially applied (6 succeeded, 1 failed)");
    const Originals recorded = parse_originals(read_file(headset_file()).value()).value();
    EXPECT_FALSE(recorded.contains("system.screen_off_timeout"));
    EXPECT_EQ(recorded.size(), 5u);
    ASSERT_TRUE(device().set_state({"settings", "system", "screen_off_timeout"}, "120000"));
    const ConfigureTestingResult restore = ops_->restore(std::nullopt).value();
    EXPECT_TRUE(restore.success) << restore.message;
    nlohmann::json want = before;
    want["system"]["screen_off_timeout"] = "120000";
    EXPECT_EQ(settings(), want);
    EXPECT_FALSE(fs::exists(headset_file()));
    ASSERT_TRUE(device().set_state({"settings", "system", "screen_off_timeout"}, "300000"));
  }
}

TEST_F(TestingOps, APutWhoseAnswerWasCutStaysInTheRecord) {
  // A put cut off before its status came may still have changed the
  // setting, so its original is kept and a restore puts it back; only a
  // put the headset answered with a refusal is dropped from the record.
  for (const auto& [ns, values] : kUserSettings.items()) {
    for (const auto& [key, value] : values.items()) ASSERT_TRUE(device().set_state({"settings", ns, key}, value));
  }
  const nlohmann::json before = settings();
  const std::string glob = "settings put system screen_off_timeout *";
  ASSERT_TRUE(device().control({{"op", "pattern"}, {"glob", glob}, {"cut", true}}).value("ok", false));
  const ConfigureTestingResult setup = ops_->setup(std::nullopt).value();
  ASSERT_TRUE(device().control({{"op", "unpattern"}, {"glob", glob}}).value("ok", false));
  EXPECT_EQ(setup.message, "Configuration partially applied (6 succeeded, 1 failed)");
  EXPECT_EQ(setup.exit_status(), 1);
  const Originals recorded = parse_originals(read_file(headset_file()).value()).value();
  EXPECT_EQ(recorded.size(), 6u);
  ASSERT_TRUE(recorded.contains("system.screen_off_timeout"));
  EXPECT_EQ(recorded.at("system.screen_off_timeout"), std::optional<std::string>("300000"));

  // As if the cut put had reached the headset.
  ASSERT_TRUE(device().set_state({"settings", "system", "screen_off_timeout"}, "86400000"));
  const ConfigureTestingResult restore = ops_->restore(std::nullopt).value();
  EXPECT_TRUE(restore.success) << restore.message;
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(headset_file()));
}

TEST_F(TestingOps, RunsThatNameTheHeadsetOrNotShareItsRecord) {
  // Regression: the record was keyed by the serial as typed ("default"
  // with none), so a second setup that named the headset the other way
  // recorded the test values as the originals and restore put those back.
  const nlohmann::json before = settings();
  const std::optional<std::string> named = serial();
  for (const auto& [first, second] : {std::pair{std::optional<std::string>(), named},
                                      std::pair{named, std::optional<std::string>()}}) {
    SCOPED_TRACE(first ? "named first" : "named second");
    ASSERT_TRUE(ops_->setup(first)->success);
    ASSERT_TRUE(ops_->setup(second)->success);
    const ConfigureTestingResult restore = ops_->restore(second).value();
    EXPECT_TRUE(restore.success) << restore.message;
    EXPECT_EQ(settings(), before);
    EXPECT_FALSE(fs::exists(headset_file()));
    EXPECT_FALSE(fs::exists(originals_file("default")));
  }
  // A record kept under the key of no serial (as a setup that named no
  // headset once kept it) is still found, and removed once put back.
  ASSERT_TRUE(ops_->setup(named)->success);
  fs::rename(headset_file(), originals_file("default"));
  ASSERT_TRUE(ops_->setup(named)->success);  // keeps it: the device holds test values
  EXPECT_FALSE(fs::exists(headset_file()));
  ASSERT_TRUE(ops_->restore(named)->success);
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(originals_file("default")));
}

TEST_F(TestingOps, RestoreWithoutOrWithBadOriginals) {
  // Regression: with no record, restore wrote factory values over the
  // user's settings, deleted the immersive-mode one and said so with
  // status 0. With no record nothing of ours is on the device.
  for (const auto& [ns, values] : kUserSettings.items()) {
    for (const auto& [key, value] : values.items()) ASSERT_TRUE(device().set_state({"settings", ns, key}, value));
  }
  const nlohmann::json before = settings();
  ASSERT_TRUE(device().set_state({"commands"}, nlohmann::json::array()));
  auto none = ops_->restore(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "Configuration failed: nothing to restore: no original settings are recorded for this device (no setup "
            "changed it since the last restore), nothing was changed");
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(device().state({"commands"}), nlohmann::json::array());

  // Regression: a record that is there but could not be read counted as
  // none: restore wrote factory values and deleted the record; setup read
  // the test values as the originals and replaced it. It fails both, with
  // its words, and is kept.
  struct Bad {
    const char* name;
    std::string content;  // empty: a folder in its place
    const char* words;
  };
  const Bad bads[] = {
      {"truncated", "{\"values\": {\"global.window_animation_scale\": \"0.5\"", "unexpected end of input"},
      {"not JSON", "settings", "invalid literal"},
      {"without values", "{\"absent\": []}", "missing field `values`"},
      {"a value that is no text", "{\"values\": {\"global.window_animation_scale\": 0.5}}", "expected a string"},
      {"a folder in its place", "", "not a regular file"},
  };
  const fs::path record = originals_file("default");
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    fs::remove_all(record);
    if (bad.content.empty()) {
      fs::create_directories(record);
    } else {
      write_file(record, bad.content);
    }
    for (const char* mode : {"restore", "setup"}) {
      SCOPED_TRACE(mode);
      ASSERT_TRUE(device().set_state({"commands"}, nlohmann::json::array()));
      const std::string error = std::string(mode) == "restore" ? ops_->restore(std::nullopt).error().message()
                                                               : ops_->setup(std::nullopt).error().message();
      EXPECT_NE(error.find("Configuration failed: the record of the original settings " + record.string() +
                           " cannot be read ("),
                std::string::npos)
          << error;
      EXPECT_NE(error.find(bad.words), std::string::npos) << error;
      EXPECT_NE(error.find("it is kept, nothing was changed"), std::string::npos) << error;
      EXPECT_EQ(settings(), before);
      EXPECT_EQ(device().state({"commands"}), nlohmann::json::array());
      if (bad.content.empty()) {
        EXPECT_TRUE(fs::is_directory(record));
      } else {
        EXPECT_EQ(read_file(record), bad.content);
      }
    }
  }
  fs::remove_all(record);
  if (::geteuid() != 0) {
    // A record this user may not read (root reads any file).
    write_file(record, R"({"values": {"global.window_animation_scale": "0.5"}})");
    fs::permissions(record, fs::perms::none);
    auto refused = ops_->restore(std::nullopt);
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("Permission denied"), std::string::npos) << refused.error().message();
    EXPECT_EQ(settings(), before);
    EXPECT_TRUE(fs::exists(record));
    fs::remove(record);
  }
}

TEST_F(TestingOps, RestorePutsBackWhatSetupRecorded) {
  // Regression: a recorded value outside the range this tool keeps to was
  // put back as the factory value, with "[OK]" and status 0, although setup
  // had recorded the user's own (a timeout that never ends, stay-on for
  // every power source and a dock).
  nlohmann::json user = kUserSettings;
  user["system"]["screen_off_timeout"] = "2147483647";
  user["global"]["stay_on_while_plugged_in"] = "15";
  user["global"]["animator_duration_scale"] = "12.5";
  for (const auto& [ns, values] : user.items()) {
    for (const auto& [key, value] : values.items()) ASSERT_TRUE(device().set_state({"settings", ns, key}, value));
  }
  const nlohmann::json before = settings();
  ASSERT_TRUE(ops_->setup(std::nullopt)->success);
  const ConfigureTestingResult r = ops_->restore(std::nullopt).value();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(values(r), (std::vector<std::string>{"0.5", "0.5", "12.5", "15", "2147483647", "com.example.game",
                                                 "re-enabled"}));
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(fs::exists(headset_file()));

  // A recorded value that is no value of its setting at all (only a record
  // edited by hand holds one) is a failed change: the setting keeps what
  // the device holds, the others go back, and the record stays.
  const std::string record = R"({"values": {"global.window_animation_scale": "fast",
      "global.transition_animation_scale": "0.5", "global.animator_duration_scale": "0.5",
      "global.stay_on_while_plugged_in": "3", "system.screen_off_timeout": "300000",
      "secure.immersive_mode_confirmations": "com.example.game"}})";
  write_file(originals_file("default"), record);
  ASSERT_TRUE(device().set_state({"settings", "global", "window_animation_scale"}, "0.0"));
  ASSERT_TRUE(device().set_state({"commands"}, nlohmann::json::array()));
  const ConfigureTestingResult mended = ops_->restore(std::nullopt).value();
  EXPECT_FALSE(mended.success);
  EXPECT_EQ(mended.exit_status(), 1);
  EXPECT_EQ(mended.message, "Restore partially applied (6 succeeded, 1 failed)");
  ASSERT_FALSE(mended.changes.empty());
  EXPECT_FALSE(mended.changes[0].success);
  std::ostringstream text;
  print_configure_result(mended, text);
  EXPECT_NE(text.str().find("  [FAIL] global.window_animation_scale = fast (the recorded value is not a value of "
                            "this setting; the setting was left unchanged)\n"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(device().state({"settings", "global", "window_animation_scale"}), "0.0");
  for (const auto& c : device().state({"commands"})) {
    EXPECT_EQ(c.value("command", "").find("window_animation_scale"), std::string::npos) << c.dump();
  }
  EXPECT_EQ(device().state({"settings", "global", "stay_on_while_plugged_in"}), "3");
  // What went back is no longer in the record; the setting left unchanged is.
  EXPECT_EQ(parse_originals(read_file(originals_file("default")).value()).value(),
            (Originals{{"global.window_animation_scale", "fast"}}));
}


// The same cases through the built-in protocol client, which also sees a
// stream cut before its exit status (the adb program exits 0 with the
// fragment, so the external backend cannot).
class TestingOpsLibrary : public TestingOps {
 protected:
  static void SetUpTestSuite() { start({}, qlix_lib::test_support::StandinBackend::Library); }
};

TEST_F(TestingOps, ASettingThatCannotBeReadFailsTheSetupAndTheUserSettingsSurvive) { check_failed_reads(false); }

TEST_F(TestingOpsLibrary, ASettingThatCannotBeReadFailsTheSetupAndTheUserSettingsSurvive) {
  check_failed_reads(true);
}

void TestingOps::check_failed_reads(bool with_cut) {
  // Regression: a failed `settings get` counted as "no value", so restore
  // wrote factory values over the user's settings and deleted the rest.
  for (const auto& [ns, values] : kUserSettings.items()) {
    for (const auto& [key, value] : values.items()) ASSERT_TRUE(device().set_state({"settings", ns, key}, value));
  }
  const nlohmann::json before = settings();
  struct Failure {
    const char* name;
    nlohmann::json answer;
    const char* words;  // what the error must say
  };
  const Failure failures[] = {
      {"status 1 with words", {{"stderr", "cmd: Failure calling service settings: Broken pipe (32)\n"}, {"exit_code", 1}},
       "Failure calling service settings"},
      {"status 1 silent", {{"exit_code", 1}}, "exited with status 1 and printed nothing"},
      {"status 255", {{"stderr", "error: closed\n"}, {"exit_code", 255}}, "error: closed"},
      {"status 127", {{"stderr", "/system/bin/sh: settings: inaccessible or not found\n"}, {"exit_code", 127}},
       "inaccessible or not found"},
      {"cut before its status", {{"stdout", "30"}, {"cut", true}}, "the device output may be incomplete"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    if (f.answer.contains("cut") && !with_cut) continue;
    // The third read fails: two were read already when the setup gives up.
    nlohmann::json request = {{"op", "pattern"},
                              {"glob", "settings get *"},
                              {"sequence", {{{"pass", true}}, {{"pass", true}}, f.answer}}};
    ASSERT_TRUE(device().control(request).value("ok", false));
    ASSERT_TRUE(device().set_state({"commands"}, nlohmann::json::array()));
    const auto failed = ops_->setup(std::nullopt);
    ASSERT_TRUE(device().control({{"op", "unpattern"}, {"glob", "settings get *"}}).value("ok", false));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("could not read global.animator_duration_scale"), std::string::npos)
        << failed.error().message();
    EXPECT_NE(failed.error().message().find(f.words), std::string::npos) << failed.error().message();
    EXPECT_FALSE(fs::exists(headset_file()));
    EXPECT_EQ(settings(), before);
    for (const auto& c : device().state({"commands"})) {
      EXPECT_EQ(c.value("command", "").rfind("settings put", 0), std::string::npos) << c.dump();
    }
  }

  // Setup with the headset gone, then setup again, then restore: the user's
  // settings come back, the immersive-mode one included.
  ASSERT_TRUE(device().control({{"op", "pattern"},
                                {"glob", "settings get *"},
                                {"times", 1},
                                {"stderr", "error: no devices/emulators found\n"},
                                {"exit_code", 1}})
                  .value("ok", false));
  EXPECT_FALSE(ops_->setup(std::nullopt).has_value());
  ASSERT_TRUE(device().control({{"op", "unpattern"}, {"glob", "settings get *"}}).value("ok", false));
  const auto setup = ops_->setup(std::nullopt);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  EXPECT_EQ(setup->message, "Device configured for testing (7 settings applied)");
  EXPECT_EQ(device().state({"settings", "system", "screen_off_timeout"}), "1800000");
  const ConfigureTestingResult restore = ops_->restore(std::nullopt).value();
  EXPECT_EQ(restore.message, "Device restored to original settings (7 settings reverted)");
  EXPECT_EQ(values(restore),
            (std::vector<std::string>{"0.5", "0.5", "0.5", "3", "300000", "com.example.game", "re-enabled"}));
  EXPECT_EQ(settings(), before);
}

TEST_F(TestingOps, RestoreTouchesOnlyWhatTheRecordHolds) {
  for (const auto& [ns, values] : kUserSettings.items()) {
    for (const auto& [key, value] : values.items()) ASSERT_TRUE(device().set_state({"settings", ns, key}, value));
  }
  // A record from an older setup that could not read most settings.
  write_file(originals_file("default"), R"({"values": {"global.stay_on_while_plugged_in": "2"}})");
  const ConfigureTestingResult r = ops_->restore(std::nullopt).value();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message,
            "Device restored to original settings (2 settings reverted; not recorded, left unchanged: "
            "global.window_animation_scale global.transition_animation_scale global.animator_duration_scale "
            "system.screen_off_timeout secure.immersive_mode_confirmations)");
  EXPECT_EQ(values(r), (std::vector<std::string>{"2", "re-enabled"}));
  nlohmann::json want = kUserSettings;
  want["global"]["stay_on_while_plugged_in"] = "2";
  for (const auto& [ns, values] : want.items()) {
    for (const auto& [key, value] : values.items()) EXPECT_EQ(device().state({"settings", ns, key}), value) << key;
  }
}

TEST_F(TestingOps, RestoredValuesStayOneShellWord) {
  // Regression: a recorded value was placed in the shell line unquoted, so
  // an edited record could run any command on the device.
  // (One word, as setup records it: the shell's field separator stands for
  // the spaces.)
  const std::string value = "x;settings${IFS}put${IFS}global${IFS}qlix_pwned${IFS}1";
  write_file(originals_file("default"),
             nlohmann::json({{"values", {{"secure.immersive_mode_confirmations", value}}}}).dump());
  const ConfigureTestingResult r = ops_->restore(std::nullopt).value();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(device().state({"settings", "secure", "immersive_mode_confirmations"}), value);
  EXPECT_TRUE(device().state({"settings", "global", "qlix_pwned"}).is_null());
}

TEST_F(TestingOps, FailedSetupChangesAreCounted) {
  // A broadcast that fails without a word still names how it ended.
  const std::string failing = "am broadcast -a com.ambrel.vrpowermanager.prox_close --ei duration 7200000";
  ASSERT_TRUE(device().answer(failing, "", 1, ""));
  const ConfigureTestingResult r = ops_->setup(std::nullopt).value();
  ASSERT_TRUE(device().forget(failing));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Configuration partially applied (6 succeeded, 1 failed)");
  EXPECT_EQ(r.exit_status(), 1);
  EXPECT_FALSE(r.changes.back().success);
  EXPECT_EQ(r.changes.back().error, "ADB command failed: the command exited with status 1 and printed nothing");
  EXPECT_TRUE(ops_->restore(std::nullopt).value().success);
}

}  // namespace
