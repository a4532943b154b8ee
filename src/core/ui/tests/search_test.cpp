// Element search, the flat views, their printers and the JSON forms.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/ui/model.h"
#include "core/ui/parser.h"
#include "core/ui/search.h"

namespace qlix_lib::core::ui {
namespace {

UiElement make(std::string cls, Bounds b, bool enabled = true) {
  UiElement e;
  e.class_name = std::move(cls);
  e.bounds = b;
  e.center = center_of(b);
  e.enabled = enabled;
  return e;
}

std::vector<UiElement> typical() {
  std::ifstream in(std::string(QLIX_SOURCE_DIR) + "/tests/standin/fixtures/ui/typical.xml");
  std::stringstream s;
  s << in.rdbuf();
  return *parse_ui_xml(s.str());
}

TEST(UiSearch, ResourceIdSuffixRules) {
  UiElement n = make("B", {0, 0, 1, 1});
  n.resource_id = "pkg:id/ok_button";
  struct Case {
    const char* value;
    bool match;
  };
  const Case cases[] = {{"ok_button", true},
                        {"id/ok_button", true},
                        {"pkg:id/ok_button", true},
                        {"g:id/ok_button", false},
                        {"OK_BUTTON", false},
                        {"button", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(selector_matches(UiSelector::resource_id(c.value), n), c.match);
  }
}

TEST(UiSearch, TextAndDescriptionFoldAsciiOnly) {
  UiElement n = make("T", {0, 0, 1, 1});
  n.text = "Sign in to continue";
  n.content_desc = "\xC3\x89tat";  // É
  EXPECT_TRUE(selector_matches(UiSelector::text("sign IN"), n));
  EXPECT_TRUE(selector_matches(UiSelector::text(""), n));
  EXPECT_FALSE(selector_matches(UiSelector::text("signin"), n));
  EXPECT_TRUE(selector_matches(UiSelector::content_desc("\xC3\x89TAT"), n));
  EXPECT_FALSE(selector_matches(UiSelector::content_desc("\xC3\xA9tat"), n)) << "é is not folded to É";
  EXPECT_FALSE(selector_matches(UiSelector::coords(0, 0), n));
}

TEST(UiSearch, DisabledNodesYieldNoHitButTheirChildrenDo) {
  UiElement parent = make("P", {0, 0, 10, 10}, false);
  parent.text = "Save";
  UiElement child = make("C", {0, 0, 5, 5});
  child.text = "Save draft";
  parent.children.push_back(child);
  UiElement sibling = make("S", {0, 0, 5, 5});
  sibling.text = "save";
  const std::vector<UiElement> nodes{parent, sibling};
  const auto hits = find_elements(nodes, UiSelector::text("save"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].class_name, "C");
  EXPECT_EQ(hits[1].class_name, "S");
  EXPECT_EQ(hits[0].center, (Point{2, 2}));
}

TEST(UiSearch, HitTestPrefersTheLastContainingNode) {
  UiElement root = make("root", {0, 0, 100, 100});
  root.children = {make("A", {0, 0, 50, 50}), make("B", {40, 40, 100, 100})};
  UiElement outside = make("O", {200, 200, 300, 300});
  outside.children = {make("inner", {0, 0, 10, 10})};  // not reachable: its parent does not contain (5, 5)
  const std::vector<UiElement> nodes{root, outside};
  EXPECT_EQ(find_element_at_coords(nodes, 45, 45)->class_name, "B");
  EXPECT_EQ(find_element_at_coords(nodes, 10, 10)->class_name, "A");
  EXPECT_EQ(find_element_at_coords(nodes, 100, 100)->class_name, "B");
  EXPECT_EQ(find_element_at_coords(nodes, 5, 5)->class_name, "A");
  EXPECT_FALSE(find_element_at_coords(nodes, 150, 150));
  EXPECT_TRUE(find_element_at_coords(nodes, 45, 45)->children.empty());
  EXPECT_TRUE(find_element_at_coords(nodes, 60, 10)->class_name == "root");
}

TEST(UiSearch, FullElementIsTheFirstWithTheSameCentreIdAndText) {
  const auto nodes = typical();
  const auto hits = find_elements(nodes, UiSelector::resource_id("ok_button"));
  ASSERT_EQ(hits.size(), 1u);
  auto full = find_full_element(nodes, hits[0]);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->class_name, "android.widget.Button");
  EXPECT_EQ(full->package, "com.zelt.app");
  FoundElement other = hits[0];
  other.text = "Other";
  EXPECT_FALSE(find_full_element(nodes, other));
}

TEST(UiSearch, FlatListTakesVisibleNodesInReadingOrder) {
  UiElement zero_width = make("Z", {10, 10, 10, 50});
  zero_width.text = "z";
  UiElement silent = make("S", {0, 0, 10, 10}, false);  // disabled, nothing to say
  UiElement disabled_text = make("D", {0, 0, 20, 40}, false);
  disabled_text.text = "d";
  const std::vector<UiElement> nodes{make("c", {0, 0, 20, 40}),
                                     make("b", {0, 0, 10, 40}),
                                     make("a", {0, 0, 200, 20}),
                                     zero_width,
                                     silent,
                                     disabled_text};
  const auto flat = flatten_all_elements(nodes);
  std::vector<std::string> order;
  for (const auto& f : flat) order.push_back(f.class_name);
  // Centres (100, 10), (5, 20), (10, 20), (10, 20): y then x, ties in walk order.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "D"}));
  EXPECT_FALSE(flat[3].enabled);
  EXPECT_EQ(flat[3].label, "d");
}

TEST(UiSearch, ActionableTypes) {
  UiElement multi = make("android.widget.CheckBox", {0, 0, 10, 10});
  multi.clickable = multi.checkable = multi.checked = true;
  UiElement check = make("C", {0, 20, 10, 30});
  check.checkable = true;
  UiElement scroll = make("S", {0, 40, 10, 50});
  scroll.scrollable = true;
  UiElement disabled = make("X", {0, 60, 10, 70}, false);
  disabled.clickable = true;
  UiElement none = make("N", {0, 80, 10, 90});
  none.text = "text only";
  const auto actions = flatten_actionable_elements({multi, check, scroll, disabled, none});
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].action_type, ActionType::Multi);
  EXPECT_EQ(actions[0].checked, std::optional<bool>(true));
  EXPECT_EQ(actions[1].action_type, ActionType::Check);
  EXPECT_EQ(actions[1].checked, std::optional<bool>(false));
  EXPECT_EQ(actions[2].action_type, ActionType::Scroll);
  EXPECT_FALSE(actions[2].checked);
}

TEST(UiSearch, SuggestionsShowFiveNamedHits) {
  std::vector<FoundElement> hits;
  for (int i = 0; i < 7; ++i) hits.push_back({"", "t" + std::to_string(i), "", "Button", {i, 2 * i}, {}});
  hits[1].text.clear();
  hits[1].resource_id = "a:id/b";
  hits[2].text.clear();
  const std::string text = format_match_suggestions(hits);
  EXPECT_EQ(text,
            "  - Button 't0' at (0, 0)\n  - Button 'a:id/b' at (1, 2)\n  - Button 'Button' at (2, 4)\n"
            "  - Button 't3' at (3, 6)\n  - Button 't4' at (4, 8)");
  EXPECT_EQ(format_match_suggestions({}), "");
}

TEST(UiSearch, Printers) {
  ActionableElement a;
  a.label = "Remember me";
  a.action_type = ActionType::Multi;
  a.center = {540, 960};
  a.checked = true;
  ActionableElement b = a;
  b.label = "Wide";
  b.action_type = ActionType::Click;
  b.center = {12345, 7};
  b.checked = false;
  ActionableElement c = b;
  c.checked.reset();
  std::ostringstream out;
  print_actions_summary({a, b, c}, out);
  EXPECT_EQ(out.str(),
            "    1. [ 540, 960] (multi ) Remember me [x]\n"
            "    2. [12345,   7] (click ) Wide [ ]\n"
            "    3. [12345,   7] (click ) Wide\n");

  std::ostringstream tree;
  print_clickable_summary(typical(), 0, tree);
  EXPECT_EQ(tree.str(),
            "    [540,350] com.zelt.app:id/search_input\n"
            "    [540,960] com.zelt.app:id/ok_button\n"
            "    [250,1150] com.zelt.app:id/cancel_button\n"
            "    [270,1350] com.zelt.app:id/remember\n"
            "    [60,60] com.zelt.app:id/back\n");
}

TEST(UiSearch, Labels) {
  UiElement n = make("android.widget.Button", {0, 0, 1, 1});
  EXPECT_EQ(derive_label(n), "Button");
  n.class_name = "";
  EXPECT_EQ(derive_label(n), "");
  n.class_name = "Plain";
  EXPECT_EQ(derive_label(n), "Plain");
  n.resource_id = "pkg:id/name";
  EXPECT_EQ(derive_label(n), "name");
  n.resource_id = "noslash";
  EXPECT_EQ(derive_label(n), "noslash");
  n.resource_id = "pkg:id/";
  EXPECT_EQ(derive_label(n), "");
  n.content_desc = "desc";
  EXPECT_EQ(derive_label(n), "desc");
  n.text = "text";
  EXPECT_EQ(derive_label(n), "text");
}

TEST(UiModelJson, NodeMembersAndOmissions) {
  UiElement n = make("C", {0, 0, 1080, 1920});
  EXPECT_EQ(to_json_text(n, false), R"({"class":"C","bounds":[0,0,1080,1920],"center":[540,960],"depth":0})");
  n.enabled = false;
  n.clickable = true;
  n.checked = true;
  UiElement child = make("K", {0, 0, 2, 2});
  child.text = "q\"\\\n\x01";
  n.children.push_back(child);
  EXPECT_EQ(to_json_text(n, false),
            R"({"class":"C","clickable":true,"enabled":false,"checked":true,"bounds":[0,0,1080,1920],)"
            R"("center":[540,960],"depth":0,"children":[{"class":"K","text":"q\"\\\n\u0001",)"
            R"("bounds":[0,0,2,2],"center":[1,1],"depth":0}]})");
  // The pretty form is the two-space form of the same document.
  const std::string pretty = to_json_text(n, true);
  EXPECT_EQ(pretty, nlohmann::ordered_json::parse(to_json_text(n, false)).dump(2));
}

TEST(UiModelJson, FlatActionableAndResults) {
  FlatUiElement f;
  f.label = "OK";
  f.class_name = "B";
  EXPECT_EQ(to_json_text(f, false),
            R"({"label":"OK","class":"B","center":[0,0],"bounds":[0,0,0,0],"clickable":false,"depth":0})");
  ActionableElement a;
  a.class_name = "B";
  EXPECT_EQ(to_json_text(a, false),
            R"({"label":"","action_type":"click","center":[0,0],"bounds":[0,0,0,0],"text":"","resource_id":"",)"
            R"("content_desc":"","class":"B"})");
  UiTapResult tap{true, {540, 960}, std::nullopt, "Tapped at coordinates (540, 960)"};
  EXPECT_EQ(to_json_text(tap, true),
            "{\n  \"success\": true,\n  \"tapped_at\": [\n    540,\n    960\n  ],\n  \"matched_element\": null,\n"
            "  \"message\": \"Tapped at coordinates (540, 960)\"\n}");
  UiTypeResult type;
  type.typed_text = "x";
  EXPECT_EQ(nlohmann::json::parse(to_json_text(type, true))["target_element"], nullptr);
}

}  // namespace
}  // namespace qlix_lib::core::ui
