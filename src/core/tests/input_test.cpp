// Key input: key-name resolution, the key command line, the tool error of
// each failure, and presses reaching the headset stand-in.
#include "core/input.h"

#include <gtest/gtest.h>

#include "core/tests/feature_standin.h"

namespace {

using namespace qlix_lib::core::input;
using qlix_lib::core::feature_tests::StandinSuite;
using qlix_tool_runtime::ToolError;

TEST(InputOpsResolve, NamesCodesAndNumbers) {
  struct Case {
    const char* key;
    std::optional<std::string> code;  // none: UnknownKey
  };
  // Several names may share a code: "menu" and "Recents" both give KEYCODE_APP_SWITCH. Nothing is
  // trimmed or normalised, so " home" is refused and "+4" comes back with its sign. The numeric
  // bound is 2^32 - 1 = 4294967295; one more is refused.
  const Case cases[] = {
      {"home", "KEYCODE_HOME"},
      {"HOME", "KEYCODE_HOME"},
      {"Home", "KEYCODE_HOME"},
      {"back", "KEYCODE_BACK"},
      {"menu", "KEYCODE_APP_SWITCH"},
      {"Recents", "KEYCODE_APP_SWITCH"},
      {"ok", "KEYCODE_DPAD_CENTER"},
      {"dpad_up", "KEYCODE_DPAD_UP"},
      {"backspace", "KEYCODE_DEL"},
      {"forward_delete", "KEYCODE_FORWARD_DEL"},
      {"esc", "KEYCODE_ESCAPE"},
      {"wakeup", "KEYCODE_WAKEUP"},
      {"vol_up", "KEYCODE_VOLUME_UP"},
      {"volume_down", "KEYCODE_VOLUME_DOWN"},
      {"mute", "KEYCODE_VOLUME_MUTE"},
      {"media_play_pause", "KEYCODE_MEDIA_PLAY_PAUSE"},
      {"previous", "KEYCODE_MEDIA_PREVIOUS"},
      {"notifications", "KEYCODE_NOTIFICATION"},
      {"settings", "KEYCODE_SETTINGS"},
      // Raw names pass when the prefix is upper case as typed.
      {"KEYCODE_HOME", "KEYCODE_HOME"},
      {"KEYCODE_ANYTHING", "KEYCODE_ANYTHING"},
      {"keycode_home", std::nullopt},
      {"Keycode_HOME", std::nullopt},
      // Numbers that fit 32 bits unsigned, one "+" allowed.
      {"4", "4"},
      {"+4", "+4"},
      {"4294967295", "4294967295"},
      {"4294967296", std::nullopt},
      {"12345678901", std::nullopt},
      {"-4", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++4", std::nullopt},
      {"4a", std::nullopt},
      {" home", std::nullopt},
      {"", std::nullopt},
      {"HÖME", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = resolve_keycode(c.key);
    if (c.code) {
      // ASSERT leaves the whole test function, so the first row that fails here hides the later
      // ones; the trace names that row.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.code);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind(), InputError::Kind::UnknownKey);
      EXPECT_EQ(got.error().text(), c.key);
    }
  }
}

// The command is the fixed words "input keyevent" followed by the code once per press, each copy
// quoted on its own when the shell would split or interpret it.
TEST(InputOpsCommand, RepeatsQuotesAndBounds) {
  EXPECT_EQ(build_key_command("KEYCODE_BACK", 1).value(), "input keyevent KEYCODE_BACK");
  EXPECT_EQ(build_key_command("KEYCODE_BACK", 3).value(), "input keyevent KEYCODE_BACK KEYCODE_BACK KEYCODE_BACK");
  EXPECT_EQ(build_key_command("+4", 2).value(), "input keyevent +4 +4");
  // A raw name with shell syntax stays one word.
  EXPECT_EQ(build_key_command("KEYCODE_A;reboot", 1).value(), "input keyevent 'KEYCODE_A;reboot'");
  // A single quote can't stand inside single quotes, so the quoted part is closed, an escaped
  // quote is added and a new quoted part opens. The doubled backslash is C++ escaping for one
  // backslash in the command.
  EXPECT_EQ(build_key_command("KEYCODE_'x", 2).value(), "input keyevent 'KEYCODE_'\\''x' 'KEYCODE_'\\''x'");
  EXPECT_EQ(build_key_command("KEYCODE_A B", 1).value(), "input keyevent 'KEYCODE_A B'");

  // Regression: a count of 0 used to send "input keyevent" with no code, and
  // a huge count built a command line of gigabytes.
  for (std::uint32_t count : {0u, kMaxKeyCount + 1, 4294967295u}) {
    SCOPED_TRACE(count);
    auto refused = build_key_command("KEYCODE_BACK", count);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), InputError::Kind::InvalidCount);
    EXPECT_EQ(refused.error().message(), "Key count must be from 1 to 1000, got " + std::to_string(count));
  }
  // The highest count still fits with this long name: 14 bytes of "input keyevent" plus 1000 times
  // 25 (a space and 24 characters) is 25014, under the 32768 limit.
  EXPECT_TRUE(build_key_command("KEYCODE_MEDIA_PLAY_PAUSE", kMaxKeyCount).has_value());
  // Length is limited apart from the count, since a single raw name can be too long by itself.
  // Here 15 bytes of "input keyevent " plus 8 of "KEYCODE_" plus 40000 make the 40023 in the
  // message.
  auto long_code = build_key_command("KEYCODE_" + std::string(40000, 'A'), 1);
  ASSERT_FALSE(long_code.has_value());
  EXPECT_EQ(long_code.error().kind(), InputError::Kind::CommandTooLong);
  EXPECT_EQ(long_code.error().message(), "Key command too long: 40023 bytes (at most 32768)");
}

TEST(InputOpsErrors, ToolErrors) {
  // This tail follows the unknown-key messages. It is a selection, not the full set: "mute" and
  // "settings" resolve in the table above but are not listed here.
  const std::string supported =
      "Supported: back, home, enter, tab, del, space, volume_up, volume_down, up, down, left, right, escape, power, "
      "menu, or a raw KEYCODE_* / numeric keycode";
  struct Case {
    InputError error;
    ToolError::Kind kind;
    std::string message;
  };
  // A wrapped adb error is sorted by what it holds: a failed command becomes AdbError, but a
  // missing device keeps its own DeviceNotFound kind, so callers can tell the two apart. The start
  // of each message follows the tool kind.
  const Case cases[] = {
      {InputError::unknown_key("foo"), ToolError::Kind::InvalidArgument,
       "Invalid argument: Unknown key 'foo'. " + supported},
      {InputError::unknown_key(""), ToolError::Kind::InvalidArgument, "Invalid argument: Unknown key ''. " + supported},
      {InputError::send_failed("Device offline"), ToolError::Kind::AdbError,
       "ADB error: Key send failed: Device offline"},
      {InputError::invalid_count(0), ToolError::Kind::InvalidArgument,
       "Invalid argument: Key count must be from 1 to 1000, got 0"},
      {InputError::adb(qlix_lib::adb::AdbError::command_failed("boom")), ToolError::Kind::AdbError, "ADB error: boom"},
      {InputError::adb(qlix_lib::adb::AdbError::device_not_found("X1")), ToolError::Kind::DeviceNotFound,
       "Device not found: X1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const ToolError t = to_tool_error(c.error);
    EXPECT_EQ(t.kind(), c.kind);
    EXPECT_EQ(t.message(), c.message);
  }
}

class InputOps : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() { stop(); }

  // Returns the recorded presses in order. An "inputs" state that is missing or no array counts as
  // no presses. An entry without "code" gives an empty string instead of being dropped, so the
  // length still equals the number of entries.
  static std::vector<std::string> key_codes() {
    std::vector<std::string> out;
    const nlohmann::json inputs = device().state({"inputs"});
    if (inputs.is_array()) {
      for (const auto& i : inputs) out.push_back(i.value("code", ""));
    }
    return out;
  }
};

TEST_F(InputOps, SendsAllPressesInOneCommand) {
  qlix_lib::core::Context fresh_context;
  auto ops = InputOperations::make(fresh_context);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  ASSERT_TRUE(device().set_state({"inputs"}, nlohmann::json::array()));
  ASSERT_TRUE(device().set_state({"commands"}, nlohmann::json::array()));

  auto sent = ops->send_key(serial(), "KEYCODE_BACK", 3);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(key_codes(), (std::vector<std::string>{"KEYCODE_BACK", "KEYCODE_BACK", "KEYCODE_BACK"}));
  // Three recorded presses against one command line show that the repeats travel together.
  EXPECT_EQ(device().commands(), std::vector<std::string>{"input keyevent KEYCODE_BACK KEYCODE_BACK KEYCODE_BACK"});

  // A raw code with shell syntax reaches `input` as one argument.
  ASSERT_TRUE(device().set_state({"inputs"}, nlohmann::json::array()));
  ASSERT_TRUE(ops->send_key(std::nullopt, "KEYCODE_X;setprop qlix.pwned 1", 1).has_value());
  EXPECT_EQ(key_codes(), std::vector<std::string>{"KEYCODE_X;setprop qlix.pwned 1"});
  // Had the shell split the word at the semicolon, setprop would have run and this property would
  // hold 1.
  EXPECT_TRUE(device().state({"properties", "qlix.pwned"}).is_null());
}

TEST_F(InputOps, FailuresSendNothingOrReportTheBridge) {
  qlix_lib::core::Context fresh_context;
  auto ops = InputOperations::make(fresh_context);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  ASSERT_TRUE(device().set_state({"inputs"}, nlohmann::json::array()));

  auto zero = ops->send_key(serial(), "KEYCODE_BACK", 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), InputError::Kind::InvalidCount);
  EXPECT_TRUE(key_codes().empty());

  // The stored default device is used when no serial is given.
  ops->with_default_device("127.0.0.1:1");
  auto missing = ops->send_key(std::nullopt, "KEYCODE_HOME", 1);
  ASSERT_FALSE(missing.has_value());
  // A device that can't be reached comes back as SendFailed, apart from the count and key errors,
  // which concern the caller's input.
  EXPECT_EQ(missing.error().kind(), InputError::Kind::SendFailed);
  // Just the prefix is compared, because the rest is the bridge's own wording.
  EXPECT_TRUE(missing.error().message().starts_with("Key send failed: ")) << missing.error().message();
  EXPECT_TRUE(key_codes().empty());
}

}  // namespace
