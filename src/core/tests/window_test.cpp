// Window operations: the dump parsers on real-looking text, and the two
// operations against the headset stand-in.
#include "core/window.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/tests/feature_standin.h"

namespace {

using namespace qlix_lib::core::window;
using qlix_lib::core::feature_tests::StandinSuite;
using qlix_lib::core::feature_tests::write_file;

TEST(WindowOpsParse, WindowLines) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> want;  // title, package
  };
  const Case cases[] = {
      {"  Window #3 Window{1a2b u0 com.example.app/com.example.app.MainActivity}:",
       {{"com.example.app/com.example.app.MainActivity", "com.example.app"}}},
      {"Window #0 Window{a1b2c3 u0 InputMethod}:\r", {{"InputMethod", "InputMethod"}}},
      {"Window #1 Window{b2 u0 com.ambrel.android_panel_app.AndroidPanelLayer-com.example.game}",
       {{"com.ambrel.android_panel_app.AndroidPanelLayer-com.example.game",
         "com.ambrel.android_panel_app.AndroidPanelLayer-com.example.game"}}},
      {"Window #4 Window{}", {{"", ""}}},
      {"Window #4 Window{   }", {{"", ""}}},
      // Nested braces: the text runs from the first "{" to the last "}".
      {"Window #5 Window{9f u0 a/b.C mAttrs={x}}", {{"mAttrs={x}", "mAttrs={x}"}}},
      {"Window #9 without braces", std::nullopt},
      {"Window #9 }reversed{", std::nullopt},
      {"Window #9 {only open", std::nullopt},
      {"mCurrentFocus=Window{f6 u0 com.example/com.example.Main}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<WindowInfo> got = parse_window_line(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->title, c.want->first);
    EXPECT_EQ(got->package, c.want->second);
    EXPECT_FALSE(got->focused);
    EXPECT_TRUE(got->visible);
    EXPECT_FALSE(got->bounds.has_value());
  }
}

TEST(WindowOpsParse, SystemPanels) {
  struct Case {
    const char* package;
    const char* title;
    bool panel;
  };
  const Case cases[] = {
      {"com.ambrel.systemux", "com.ambrel.systemux/com.ambrel.systemux.ActiveTaskBarActivity", true},
      {"com.ambrel.systemux", "com.ambrel.systemux/com.ambrel.systemux.NotificationsActivity", false},
      {"com.ambrel.vrshell", "com.ambrel.vrshell/.FocusPlaceholderActivity", true},
      {"com.ambrel.vrshell", "com.ambrel.vrshell/.ControlBarActivity", true},
      {"com.ambrel.vrshell", "com.ambrel.vrshell/.DisplayBarActivity", true},
      {"com.ambrel.vrshell", "com.ambrel.vrshell/.ToastsActivity", true},
      {"com.ambrel.vrshell", "com.ambrel.vrshell/.BloomActivity", true},
      {"com.ambrel.vrshell", "com.ambrel.vrshell/.HomeActivity", false},
      // The vrshell rule decides alone: no later rule applies to it.
      {"com.ambrel.vrshell", "InputMethod", false},
      {"x", "com.ambrel.android_panel_app.AndroidPanelLayer-com.example", true},
      {"x", "com.ambrel.android_panel_app.AndroidPanelLayer", false},
      {"InputMethod", "anything", true},
      {"pkg", "InputMethod", true},
      {"com.example.app", "com.example.app/.Main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.package) + " " + c.title);
    EXPECT_EQ(is_system_panel(c.package, c.title), c.panel);
  }
}

TEST(WindowOpsParse, FocusedActivity) {
  struct Case {
    const char* dump;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"  mResumedActivity: ActivityRecord{1a2 u0 com.a/.X t1}\n  ResumedActivity: ActivityRecord{1a2 u0 "
       "com.example.app/.MainActivity t12}\n",
       "com.example.app/.MainActivity"},
      {"  mFocusedApp=ActivityRecord{1a2 u0 com.example/com.example.Main t3}", "com.example/com.example.Main"},
      // A line whose only slash-and-dot word begins with "{" gives nothing;
      // the next qualifying line does.
      {"ResumedActivity: {com.stale/.Gone}\r\nmFocusedApp=ActivityRecord{9 u0 com.next/.Main t1}\r\n",
       "com.next/.Main"},
      {"ResumedActivity: {com.stale/.Gone}\n", std::nullopt},
      // A slash without a dot, or a dot without a slash, does not count.
      {"ResumedActivity: ActivityRecord{1 u0 a/b t1} com.x.y", std::nullopt},
      {"  mFocusedApp=null\n", std::nullopt},
      {"topResumedActivity=ActivityRecord{1 u0 com.t/.T t1}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    EXPECT_EQ(parse_focused_activity(c.dump), c.want);
  }
}

TEST(WindowOpsParse, ListMarksEveryWindowOfTheFocusedPackage) {
  const std::string dump =
      "WINDOW MANAGER WINDOWS (dumpsys window windows)\n"
      "  Window #0 Window{a1 u0 InputMethod}:\n"
      "  Window #1 Window{b2 u0 com.example.game/com.example.game.MainActivity}:\n"
      "    mAttrs={(0,0)(fillxfill) ty=BASE_APPLICATION}\n"
      "  Window #2 Window{c3 u0 com.example.game/com.example.game.SettingsActivity}:\n"
      "  Window #3 Window{d4 u0 com.example.gamer/.Other}:\n"
      "  Window #4 Window{e5 u0 StatusBar}";
  WindowListResult list = build_window_list(dump, std::string("com.example.game"));
  ASSERT_EQ(list.total, 4u);
  EXPECT_EQ(list.message, "4 window(s) found");
  EXPECT_TRUE(list.windows[0].focused);
  EXPECT_TRUE(list.windows[1].focused);
  EXPECT_FALSE(list.windows[2].focused);  // a longer package name is another package
  EXPECT_EQ(list.windows[3].package, "StatusBar");

  list = build_window_list(dump, std::nullopt);
  for (const WindowInfo& w : list.windows) EXPECT_FALSE(w.focused);
}

TEST(WindowOpsPrint, TextAndJson) {
  WindowListResult empty = build_window_list("WINDOW MANAGER WINDOWS\n", std::nullopt);
  std::ostringstream out;
  print_window_list(empty, out);
  EXPECT_EQ(out.str(), "No windows found\n");
  EXPECT_EQ(empty.to_json().dump(), R"({"windows":[],"total":0,"message":"0 window(s) found"})");

  std::string dump;
  for (int i = 1; i <= 10; ++i)
    dump += "Window #" + std::to_string(i) + " Window{x u0 p" + std::to_string(i) + "/.A}\n";
  WindowListResult ten = build_window_list(dump, std::string("p10"));
  out.str("");
  print_window_list(ten, out);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("   1. p1/.A\n   2. p2/.A\n")) << text;
  EXPECT_NE(text.find("\n  10. p10/.A [FOCUS]\n\n10 window(s) found\n"), std::string::npos) << text;

  WindowInfo w{"a/b.C", "a", true, true, std::array<std::int32_t, 4>{0, -1, 2, 3}};
  EXPECT_EQ(w.to_json().dump(), R"({"title":"a/b.C","package":"a","focused":true,"visible":true,"bounds":[0,-1,2,3]})");
  w.bounds.reset();
  EXPECT_EQ(w.to_json().dump(), R"({"title":"a/b.C","package":"a","focused":true,"visible":true})");
  EXPECT_EQ((FocusedWindowResult{std::nullopt, "No focused window found"}.to_json().dump()),
            R"({"window":null,"message":"No focused window found"})");
}

class WindowOps : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({qlix_lib::core::feature_tests::fixture("windows.json")}); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(WindowOps, ListsApplicationWindowsWithFocus) {
  qlix_lib::core::Context fresh_context;
  auto ops = WindowOperations::make(fresh_context);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();
  ops->with_default_device(std::nullopt);
  auto list = ops->list_windows(std::nullopt);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::pair<std::string, bool>> got;
  for (const WindowInfo& w : list->windows) got.emplace_back(w.title, w.focused);
  const std::vector<std::pair<std::string, bool>> want = {
      {"com.ambrel.systemux/com.ambrel.systemux.NotificationsActivity", false},
      {"com.example.game/com.example.game.MainActivity", true},
      {"com.example.game/com.example.game.SettingsActivity", true},
      {"com.example.browser/org.chromium.chrome.browser.ChromeTabbedActivity", false},
      {"com.ambrel.vrshell/com.ambrel.vrshell.HomeActivity", false},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(list->message, "5 window(s) found");

  auto focus = ops->get_focused_window(serial());
  ASSERT_TRUE(focus.has_value()) << focus.error().message();
  ASSERT_TRUE(focus->window.has_value());
  EXPECT_EQ(focus->window->title, "com.example.game/.MainActivity");
  EXPECT_EQ(focus->window->package, "com.example.game");
  EXPECT_TRUE(focus->window->focused);
  EXPECT_EQ(focus->message, "Focused: com.example.game/.MainActivity");
}

TEST_F(WindowOps, DumpFailures) {
  qlix_lib::core::Context fresh_context;
  auto ops = WindowOperations::make(fresh_context);
  ASSERT_TRUE(ops.has_value()) << ops.error().message();

  // An activity dump that fails on the device only loses the focus mark of
  // the list; the focus query fails with the device's words instead of
  // reporting that nothing is focused.
  ASSERT_TRUE(device().answer("dumpsys activity activities", "", 1, "Can't find service: activity\n"));
  auto list = ops->list_windows(serial());
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->total, 5u);
  for (const WindowInfo& w : list->windows) EXPECT_FALSE(w.focused);
  auto focus = ops->get_focused_window(serial());
  ASSERT_FALSE(focus.has_value()) << focus->message;
  EXPECT_EQ(focus.error().kind(), WindowError::Kind::QueryFailed);
  EXPECT_NE(focus.error().message().find("Can't find service: activity"), std::string::npos) << focus.error().message();
  ASSERT_TRUE(device().forget("dumpsys activity activities"));

  // Status 0 with a refusal, or with text that is not the report, is no
  // dump either. Regression: every window read as not focused, the focus
  // query as "No focused window found", the window dump as no windows.
  const std::string denial =
      "Permission Denial: can't dump ActivityManager from from pid=4321, uid=2000 due to missing "
      "android.permission.DUMP permission";
  for (const std::string& answer : {denial, std::string("dumpsys: service busy")}) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(device().answer("dumpsys activity activities", answer + "\n", 0));
    list = ops->list_windows(serial());
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(list->total, 5u);
    ASSERT_TRUE(list->focus_unknown.has_value());
    EXPECT_NE(list->focus_unknown->find(answer), std::string::npos) << *list->focus_unknown;
    focus = ops->get_focused_window(serial());
    ASSERT_FALSE(focus.has_value()) << focus->message;
    EXPECT_NE(focus.error().message().find(answer), std::string::npos) << focus.error().message();
    ASSERT_TRUE(device().forget("dumpsys activity activities"));

    const std::string windows =
        device().state({"fixture", "commands", "dumpsys window windows", "stdout"}).get<std::string>();
    ASSERT_TRUE(device().answer("dumpsys window windows", answer + "\n", 0));
    list = ops->list_windows(serial());
    ASSERT_TRUE(device().answer("dumpsys window windows", windows, 0));
    ASSERT_FALSE(list.has_value()) << list->message;
    EXPECT_EQ(list.error().kind(), WindowError::Kind::QueryFailed);
    EXPECT_NE(list.error().message().find(answer), std::string::npos) << list.error().message();
  }

  // A headset that cannot be reached fails both queries.
  auto gone = ops->list_windows(std::string("127.0.0.1:9"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), WindowError::Kind::QueryFailed);
  focus = ops->get_focused_window(std::string("127.0.0.1:9"));
  ASSERT_FALSE(focus.has_value());
  EXPECT_EQ(focus.error().kind(), WindowError::Kind::QueryFailed);

  // No focus is a result, not a failure.
  ASSERT_TRUE(device().answer("dumpsys activity activities", "  mResumedActivity: null\n", 0));
  focus = ops->get_focused_window(serial());
  ASSERT_TRUE(focus.has_value()) << focus.error().message();
  EXPECT_FALSE(focus->window.has_value());
  EXPECT_EQ(focus->message, "No focused window found");
  ASSERT_TRUE(device().forget("dumpsys activity activities"));
}

TEST_F(WindowOps, UnreadableSettingsStopConstruction) {
  write_file(config_dir() / "config.json", "{ not json");
  qlix_lib::core::Context fresh_context;
  auto ops = WindowOperations::make(fresh_context);
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error().kind(), WindowError::Kind::Settings);
  EXPECT_TRUE(ops.error().message().starts_with("Settings error: ")) << ops.error().message();
  EXPECT_TRUE(ops.error().cause().has_value());
}

}  // namespace
