// The key-input tool end to end: settings, key resolution, the press on the
// headset stand-in, and the JSON answer.
#include "tools/input_key.h"

#include <gtest/gtest.h>

#include "core/tests/feature_standin.h"

namespace {

using qlix_lib::core::feature_tests::StandinSuite;
using qlix_lib::core::feature_tests::write_file;
using qlix_lib::tools::input::InputKeyTool;
using qlix_tool_runtime::ToolContext;
using qlix_tool_runtime::ToolError;

class InputKey : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() { stop(); }

  void SetUp() override {
    StandinSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(device().set_state({"inputs"}, nlohmann::json::array()));
  }

  static std::vector<std::string> key_codes() {
    std::vector<std::string> out;
    const nlohmann::json inputs = device().state({"inputs"});
    if (inputs.is_array()) {
      for (const auto& i : inputs) out.push_back(i.value("code", ""));
    }
    return out;
  }
};

TEST_F(InputKey, SendsAndAnswers) {
  ToolContext ctx;
  InputKeyTool home{"Home", std::nullopt, std::nullopt};
  auto out = home.execute(ctx);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->to_json().dump(2), R"({
  "success": true,
  "keycode": "KEYCODE_HOME",
  "count": 1,
  "message": "Sent KEYCODE_HOME"
})");

  InputKeyTool back{"back", 3, serial()};
  out = back.execute(ctx);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->message, "Sent KEYCODE_BACK x3");
  EXPECT_EQ(out->count, 3u);
  EXPECT_EQ(key_codes(), (std::vector<std::string>{"KEYCODE_HOME", "KEYCODE_BACK", "KEYCODE_BACK", "KEYCODE_BACK"}));

  InputKeyTool number{"4", 2, std::nullopt};
  out = number.execute(ctx);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->keycode, "4");
  EXPECT_EQ(out->message, "Sent 4 x2");
}

TEST_F(InputKey, DefaultDeviceFromTheSettings) {
  // The stored default device is used without a device_id: here one that is
  // not connected, so the send fails and names the bridge's reason.
  write_file(config_dir() / "config.json", R"({"default_device": "127.0.0.1:1"})");
  ToolContext ctx;
  auto out = InputKeyTool{"home", std::nullopt, std::nullopt}.execute(ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ToolError::Kind::AdbError);
  EXPECT_TRUE(out.error().message().starts_with("ADB error: Key send failed: ")) << out.error().message();

  // An explicit device wins over the stored one.
  out = InputKeyTool{"home", std::nullopt, serial()}.execute(ctx);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(key_codes(), std::vector<std::string>{"KEYCODE_HOME"});
}

TEST_F(InputKey, RefusedRequestsSendNothing) {
  ToolContext ctx;
  struct Case {
    InputKeyTool tool;
    ToolError::Kind kind;
    std::string prefix;
  };
  const Case cases[] = {
      {{"foo", std::nullopt, std::nullopt}, ToolError::Kind::InvalidArgument, "Invalid argument: Unknown key 'foo'. "},
      {{"keycode_home", std::nullopt, std::nullopt},
       ToolError::Kind::InvalidArgument,
       "Invalid argument: Unknown key 'keycode_home'. "},
      {{"", 1, std::nullopt}, ToolError::Kind::InvalidArgument, "Invalid argument: Unknown key ''. "},
      {{"back", 0, std::nullopt},
       ToolError::Kind::InvalidArgument,
       "Invalid argument: Key count must be from 1 to 1000, got 0"},
      {{"back", 4000000000u, std::nullopt},
       ToolError::Kind::InvalidArgument,
       "Invalid argument: Key count must be from 1 to 1000, got 4000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    InputKeyTool tool = c.tool;
    auto out = tool.execute(ctx);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_TRUE(out.error().message().starts_with(c.prefix)) << out.error().message();
  }
  EXPECT_TRUE(key_codes().empty());

  // Settings that cannot be read stop the call before the key is looked at
  // (a call of its own: a call's context reads the settings once).
  write_file(config_dir() / "config.json", "[");
  ToolContext fresh;
  auto out = InputKeyTool{"foo", std::nullopt, std::nullopt}.execute(fresh);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ToolError::Kind::Internal);
  EXPECT_TRUE(out.error().message().starts_with("Settings error: ")) << out.error().message();
}

}  // namespace
