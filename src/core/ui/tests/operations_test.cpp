// UI operations and tools against the headset stand-in: the memo maps, the
// swipe fallback, parameter checks before any device access, and stopping a
// wait. The command-line paths are covered end to end in
// tests/e2e/test_cmd_ui.py.
#include "core/ui/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support/standin_fixture.h"
#include "tools/ui/tools.h"
#include "utils/runtime.h"

namespace qlix_lib::core::ui {
namespace {

using qlix_lib::test_support::ScopedEnv;
using qlix_lib::test_support::StandinSuite;
using qlix_lib::test_support::TempDir;
using qlix_tool_runtime::ToolContext;
using qlix_tool_runtime::ToolError;
namespace tui = qlix_lib::tools::ui;

constexpr const char* kSizeQuery =
    "rm -f /sdcard/window_dump.xml && uiautomator dump && head -1 /sdcard/window_dump.xml";

class UiOpsStandin : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() { stop(); }

  void SetUp() override {
    StandinSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    screens({"typical.xml"});
    device().set_state({"properties", "ro.product.model"}, "Zelt One");
    device().set_state({"window", "size"}, "1832x1920");
  }

  static void screens(const std::vector<std::string>& list, nlohmann::json extra = nlohmann::json::object()) {
    extra["screens"] = list;
    device().set_state({"ui"}, extra);
    device().set_state({"commands"}, nlohmann::json::array());
  }

  static std::vector<std::string> sent() {
    std::vector<std::string> out = device().commands();
    for (std::string& c : out) {
      if (c == "getprop 'ro.product.model'") c = "getprop ro.product.model";
    }
    return out;
  }

  static UiOperations ops() {
    qlix_lib::core::Context fresh_context;
    auto made = UiOperations::make(fresh_context);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return std::move(*made);
  }
};

// A size that cannot be read would leave the simulator tap unscaled, off
// its target: the tap fails, sends nothing and stores no size. Regression: it
// stored 0 x 0 and sent the point as it was, and a later swipe on the same
// key used the 0 x 0 and sent an all-zero gesture. The swipe goes on with the
// fallback size.
TEST_F(UiOpsStandin, SizeThatCannotBeReadFailsTheSimulatorTapButNotTheSwipe) {
  screens({"simulator.xml"});
  device().set_state({"properties", "ro.product.model"}, "Orvex Simulator");
  device().set_state({"window", "size"}, "unknown");
  UiOperations o = ops();
  auto tapped = o.tap(std::nullopt, UiSelector::text("OK"));
  ASSERT_FALSE(tapped);
  EXPECT_NE(tapped.error().message().find("wm size did not answer with a display size"), std::string::npos)
      << tapped.error().message();
  auto swiped = o.swipe(std::nullopt, SwipeDirection::Up, 300);
  ASSERT_TRUE(swiped) << swiped.error().message();
  EXPECT_EQ(swiped->start, (Point{920, 750}));
  EXPECT_EQ(swiped->end, (Point{920, 250}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"uiautomator dump /dev/tty", "getprop ro.product.model", kSizeQuery,
                                              "wm size", kSizeQuery, "wm size", "input swipe 920 750 920 250 300"}));
}

TEST_F(UiOpsStandin, ModelAndSizeAreAskedOncePerKey) {
  screens({"simulator.xml"});
  device().set_state({"properties", "ro.product.model"}, "Orvex Simulator");
  device().set_state({"window", "size"}, "1000x2000");
  UiOperations o = ops();
  ASSERT_TRUE(o.tap(std::nullopt, UiSelector::text("OK")));
  ASSERT_TRUE(o.tap(std::nullopt, UiSelector::text("OK")));
  auto swiped = o.swipe(std::nullopt, SwipeDirection::Down, 10);
  ASSERT_TRUE(swiped);
  EXPECT_EQ(swiped->start, (Point{500, 500}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"uiautomator dump /dev/tty", "getprop ro.product.model", kSizeQuery,
                                              "wm size", "input tap 200 400", "uiautomator dump /dev/tty",
                                              "input tap 200 400", "input swipe 500 500 500 1500 10"}));
  // The serial is part of the key: a bound call asks again.
  device().set_state({"commands"}, nlohmann::json::array());
  ASSERT_TRUE(o.tap(serial(), UiSelector::text("OK")));
  EXPECT_EQ(sent().size(), 5u);
}

TEST_F(UiOpsStandin, TypeIntoAMissingFieldSendsNothing) {
  UiOperations o = ops();
  auto typed = o.type_text(std::nullopt, "x", UiSelector::resource_id("missing"), true, true);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind(), UiError::Kind::ElementNotFound);
  EXPECT_EQ(to_tool_error(typed.error()).message(), "Not found: No UI element found matching resource-id 'missing'");
  EXPECT_EQ(sent(), (std::vector<std::string>{"uiautomator dump /dev/tty"}));
}

TEST_F(UiOpsStandin, AFailedTypeStepNamesItselfAndWhatWasDone) {
  // Regression: every failing step said only "Type failed", though the
  // field's old text was already deleted or the new text typed.
  UiOperations o = ops();
  struct Case {
    const char* glob;
    const char* said;
  };
  const Case cases[] = {
      {"input keycombo *", "Type failed: selecting the field's text failed: ADB command failed: refused"},
      {"input keyevent KEYCODE_DEL",
       "Type failed: deleting the field's text failed (already done: its text was selected): ADB command failed: "
       "refused"},
      {"input text *",
       "Type failed: typing the text failed (already done: its old text was deleted): ADB command failed: refused"},
      {"input keyevent KEYCODE_ENTER",
       "Type failed: pressing Enter failed (already done: its old text was deleted, the text was typed): ADB "
       "command failed: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    ASSERT_TRUE(device()
                    .control({{"op", "pattern"}, {"glob", c.glob}, {"stderr", "refused"}, {"exit_code", 1}})
                    .value("ok", false));
    auto typed = o.type_text(std::nullopt, "hello", std::nullopt, true, true);
    ASSERT_TRUE(device().control({{"op", "unpattern"}, {"glob", c.glob}}).value("ok", false));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), c.said);
  }
}

TEST_F(UiOpsStandin, AmbiguousToolTextListsTheMatches) {
  tui::UiTapTool tool;
  tool.text = "m";
  ToolContext ctx;
  auto out = tool.execute(ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Invalid argument: Ambiguous: 2 elements match text 'm'. Matches:\n"
            "  - android.widget.CheckBox 'Remember me' at (270, 1350)\n"
            "  - android.widget.TextView 'Item 1' at (540, 1550)\n\n"
            "Use a more specific selector or coords to tap directly.");
}

TEST_F(UiOpsStandin, ToolsAnswerFromTheScreen) {
  ToolContext ctx;
  auto exists = tui::UiExistsTool{std::nullopt, std::string("e"), std::nullopt, std::nullopt}.execute(ctx);
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->match_count, 4u);  // the disabled node with an "e" is skipped
  EXPECT_EQ(exists->message, "Found 4 element(s) matching text 'e'");
  auto select =
      tui::UiSelectTool{std::string("ok_button"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}.execute(ctx);
  ASSERT_TRUE(select);
  EXPECT_EQ(select->message, "Found element matching resource-id 'ok_button'");
  ASSERT_TRUE(select->element);
  EXPECT_EQ(select->element->package, "com.zelt.app");
  EXPECT_TRUE(select->element->children.empty());
  auto actions = tui::UiActionsTool{}.execute(ctx);
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->total_actions, 6u);
  EXPECT_TRUE(actions->to_json_text(true).ends_with("\"screen_size\": null\n}"));
}

// A wait sleeping between dumps ends as soon as stop is requested.
TEST_F(UiOpsStandin, WaitStopsWhenTheRuntimeStops) {
  utils::Runtime runtime;
  core::Context::Options options;
  options.runtime = &runtime;
  core::Context context(options);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runtime.request_stop();
  });
  tui::UiWaitTool wait;
  wait.text = "Missing";
  wait.timeout_ms = 600000;
  wait.poll_interval_ms = 600000;
  ToolContext ctx = ToolContext::within(context);
  const auto start = std::chrono::steady_clock::now();
  auto out = wait.execute(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Operation cancelled");
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Parameters are checked before the settings are read or a device reached:
// here the settings file cannot be parsed, and the refusal still wins.
TEST(UiToolParameters, RefusedBeforeAnySetup) {
  TempDir dir;
  { std::ofstream(dir.path() / "config.json") << "{ not json"; }
  ScopedEnv env;
  env.set("QLIX_CONFIG_DIR", dir.path().string());
  ToolContext ctx;
  struct Case {
    const char* name;
    std::function<qlix_tool_runtime::ToolResult<bool>()> run;
    std::string error;
  };
  auto err = [](auto out) -> qlix_tool_runtime::ToolResult<bool> {
    if (out) return true;
    return tl::unexpected(out.error());
  };
  const Case cases[] = {
      {"tap with id and coords",
       [&] {
         return err(tui::UiTapTool{"a", {}, {}, std::vector<std::int32_t>{1, 2}, {}}.execute(ctx));
       },
       "Invalid argument: Provide only one of: id, text, content_desc, or coords"},
      {"tap without selector", [&] { return err(tui::UiTapTool{}.execute(ctx)); },
       "Invalid argument: Must provide one of: id, text, content_desc, or coords"},
      {"select with one number",
       [&] {
         return err(tui::UiSelectTool{{}, {}, {}, std::vector<std::int32_t>{1}, {}}.execute(ctx));
       },
       "Invalid argument: Coords must be exactly [x, y]"},
      {"type with two targets",
       [&] {
         return err(tui::UiTypeTool{"x", "a", "b", {}, {}, {}, {}}.execute(ctx));
       },
       "Invalid argument: Provide at most one of: id, text_match, or content_desc to target a field"},
      {"type with a NUL",
       [&] {
         return err(tui::UiTypeTool{std::string("a\0", 2), {}, {}, {}, {}, {}, {}}.execute(ctx));
       },
       "Invalid argument: the text holds the control character U+0000 at byte 1, which cannot be typed"},
      {"exists with two selectors",
       [&] {
         return err(tui::UiExistsTool{"a", "b", {}, {}}.execute(ctx));
       },
       "Invalid argument: Provide only one of: id, text, or content_desc"},
      {"wait without selector", [&] { return err(tui::UiWaitTool{}.execute(ctx)); },
       "Invalid argument: Must provide one of: id, text, or content_desc"},
      {"swipe sideways",
       [&] {
         return err(tui::UiSwipeTool{"sideways", {}, {}}.execute(ctx));
       },
       "Invalid argument: Invalid direction 'sideways'. Must be one of: up, down, left, right"},
      {"scroll with a bad direction",
       [&] {
         tui::UiScrollToFindTool t;
         t.text = "x";
         t.direction = "Up ";
         return err(t.execute(ctx));
       },
       "Invalid argument: Invalid direction 'Up '. Must be one of: up, down, left, right"},
      {"a valid request reaches the settings", [&] { return err(tui::UiDumpTool{}.execute(ctx)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.run();
    ASSERT_FALSE(out);
    if (c.error.empty()) {
      EXPECT_TRUE(out.error().message().starts_with("Settings error: ")) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
  EXPECT_EQ(tui::parse_direction("LEFT"), SwipeDirection::Left);
}

TEST(UiErrorTexts, CommandAndAgentTexts) {
  struct Case {
    UiError error;
    const char* message;
    const char* tool;
  };
  const Case cases[] = {
      {UiError::dump_failed("boom"), "UI dump failed: boom", "ADB error: boom"},
      {UiError::empty_dump(), "No UI hierarchy returned", "No UI hierarchy returned from device"},
      {UiError::element_not_found("text 'x'"), "No element found matching text 'x'",
       "Not found: No UI element found matching text 'x'"},
      {UiError::tap_failed("e"), "Tap failed: e", "ADB error: Tap failed: e"},
      {UiError::type_failed("e"), "Type failed: e", "ADB error: Type failed: e"},
      {UiError::not_editable("f"), "Element is not a text input field: f",
       "Invalid argument: Element is not editable: f"},
      {UiError::swipe_failed("e"), "Swipe failed: e", "ADB error: Swipe failed: e"},
      {UiError::wait_timeout("text 'x'", 5), "Wait timed out after 5ms waiting for text 'x'",
       "Timed out after 5ms waiting for text 'x'"},
      {UiError::xml_parse_error("bad"), "XML parse error: bad", "XML parse error: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(to_tool_error(c.error).message(), c.tool);
  }
}

TEST(UiDisplaySize, WindowDumpAndWmSizeTexts) {
  EXPECT_EQ(parse_window_dump_size(R"(<node bounds="[0,0][1080,1920]")"), std::make_pair(1080, 1920));
  EXPECT_EQ(parse_window_dump_size(R"(<node bounds="[0,0][ 10 , 20 ]")"), std::make_pair(10, 20));
  EXPECT_FALSE(parse_window_dump_size(R"(<node bounds="[1,0][1080,1920]")"));
  EXPECT_FALSE(parse_window_dump_size("<?xml version='1.0' ?>"));
  EXPECT_EQ(parse_wm_size("Physical size: 1832x1920\nOverride size: 1000x2000\n"), std::make_pair(1000, 2000));
  EXPECT_EQ(parse_wm_size("640x480"), std::make_pair(640, 480));
  EXPECT_FALSE(parse_wm_size("Physical size: unknown"));
  EXPECT_EQ(swipe_geometry(SwipeDirection::Up, 1000, 2000), std::make_pair(Point{500, 1500}, Point{500, 500}));
  EXPECT_EQ(swipe_geometry(SwipeDirection::Right, 1840, 1000), std::make_pair(Point{460, 500}, Point{1380, 500}));
}

}  // namespace
}  // namespace qlix_lib::core::ui
