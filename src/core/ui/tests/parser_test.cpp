// The hierarchy scanner on captured dump shapes and on its quirks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/ui/operations.h"
#include "core/ui/parser.h"

namespace qlix_lib::core::ui {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QLIX_SOURCE_DIR) + "/tests/standin/fixtures/ui/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<UiElement> parse(std::string_view xml) { return *parse_ui_xml(xml); }

TEST(UiParser, TypicalTtyDumpKeepsTheDocumentAndDropsTheNotice) {
  const std::string out = fixture("typical_tty.txt");
  auto xml = extract_xml(out);
  ASSERT_TRUE(xml);
  EXPECT_TRUE(xml->starts_with("<?xml version='1.0'"));
  EXPECT_TRUE(xml->ends_with("</hierarchy>"));
  EXPECT_EQ(*xml, fixture("typical.xml"));
  const auto nodes = parse(*xml);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].class_name, "android.widget.FrameLayout");
  EXPECT_EQ(nodes[0].depth, 0u);
  EXPECT_EQ(nodes[0].bounds, (Bounds{0, 0, 1080, 1920}));
  EXPECT_EQ(nodes[0].center, (Point{540, 960}));
  ASSERT_EQ(nodes[0].children.size(), 1u);
  const UiElement& layout = nodes[0].children[0];
  EXPECT_EQ(layout.depth, 1u);
  ASSERT_EQ(layout.children.size(), 7u);
  const UiElement& ok = layout.children[2];
  EXPECT_EQ(ok.text, "OK");
  EXPECT_EQ(ok.resource_id, "com.zelt.app:id/ok_button");
  EXPECT_EQ(ok.package, "com.zelt.app");
  EXPECT_TRUE(ok.clickable);
  EXPECT_TRUE(ok.enabled);
  EXPECT_EQ(ok.depth, 2u);
  EXPECT_EQ(ok.center, (Point{540, 960}));
  // long-clickable stands after clickable in the tool's own order: no effect.
  EXPECT_TRUE(layout.children[1].clickable);
  EXPECT_EQ(count_elements(nodes), 11u);
  EXPECT_EQ(count_clickable(nodes), 5u);
}

TEST(UiParser, SimulatorDumpOverSeveralLines) {
  const auto nodes = parse(*extract_xml(fixture("simulator.xml")));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].bounds, (Bounds{0, 0, 500, 1000}));
  ASSERT_EQ(nodes[0].children.size(), 2u);
  EXPECT_EQ(nodes[0].children[0].center, (Point{100, 200}));
}

TEST(UiParser, DumpsWithoutTheClosingTagOrEmptyAreRefused) {
  for (const char* name : {"tty_no_close.txt", "empty.xml"}) {
    SCOPED_TRACE(name);
    auto xml = extract_xml(fixture(name));
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error().kind(), UiError::Kind::XmlParseError);
    EXPECT_EQ(xml.error().message(), "XML parse error: Could not find <hierarchy> element in uiautomator output");
  }
  EXPECT_FALSE(extract_xml("<hierarchy rotation=\"0\"><node bounds=\"[0,0][1,1]\"/>"));
}

TEST(UiParser, ExtractTakesTheLastClosingTag) {
  auto xml = extract_xml("  notice <a/></hierarchy> x </hierarchy> UI hierchary dumped to: /dev/tty\n");
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, "<a/></hierarchy> x </hierarchy>");
}

TEST(UiParser, StructureQuirks) {
  struct Case {
    const char* name;
    const char* xml;
    std::vector<std::pair<std::string, std::uint32_t>> top;  // class and depth of each top-level node
    std::uint64_t total;
  };
  const Case cases[] = {
      {"no tag at all", "plain text", {}, 0},
      {"without a hierarchy element, children join the top level after their parent",
       R"(<node class="A"><node class="B"/><node class="C"/></node>)",
       {{"A", 0}, {"B", 0}, {"C", 0}},
       3},
      {"nodes before a hierarchy element are dropped when it is left open",
       R"(<node class="A"/><hierarchy><node class="B"/>)",
       {{"B", 0}},
       1},
      {"an unclosed hierarchy still yields its nodes",
       R"(<hierarchy><node class="A"><node class="B"/>)",
       {{"A", 0}},
       2},
      {"a > inside a quoted value ends the tag early",
       R"(<hierarchy><node text="a>b" class="A"/></hierarchy>)",
       {{"", 0}},
       1},
      {"closing tags other than node are ignored, stray ones absorbed",
       R"(</node></x><hierarchy><node class="A"/></hierarchy></node>)",
       {{"A", 0}},
       1},
      {"a missing > ends the scan with what was built",
       R"(<hierarchy><node class="A"/><node class="B")",
       {{"A", 0}},
       1},
      {"comments, declarations and other tags are skipped",
       R"(<?xml version="1.0"?><!-- c --><hierarchy><view class="V"/><node class="A"/></hierarchy>)",
       {{"A", 0}},
       1},
      {"names compare case-sensitively", R"(<hierarchy><Node class="A"/><node class="B"/></hierarchy>)", {{"B", 0}}, 1},
      {"blanks in a closing tag",
       R"(<hierarchy><node class="A"><node class="B"/></ node ></hierarchy>)",
       {{"A", 0}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nodes = parse(c.xml);
    ASSERT_EQ(nodes.size(), c.top.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i].class_name, c.top[i].first);
      EXPECT_EQ(nodes[i].depth, c.top[i].second);
    }
    EXPECT_EQ(count_elements(nodes), c.total);
  }
}

TEST(UiParser, AttributeQuirks) {
  const auto n = parse(R"(<hierarchy><node long-clickable="true" clickable="false" text="a &amp; b" )"
                       R"(enabled="TRUE" checked="1" bounds="[-10,5][20,15]" class="X"/></hierarchy>)");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].clickable) << "the first clickable=\" (inside long-clickable) wins";
  EXPECT_EQ(n[0].text, "a &amp; b");
  EXPECT_FALSE(n[0].enabled);
  EXPECT_FALSE(n[0].checked);
  EXPECT_EQ(n[0].bounds, (Bounds{-10, 5, 20, 15}));
  EXPECT_EQ(n[0].center, (Point{5, 10}));
  const auto missing = parse(R"(<hierarchy><node class="X" bounds="[0, 0][1080,1920]"/></hierarchy>)");
  EXPECT_FALSE(missing[0].enabled) << "a node without enabled counts as disabled";
  EXPECT_EQ(missing[0].bounds, (Bounds{0, 0, 0, 0}));
  EXPECT_EQ(missing[0].center, (Point{0, 0}));
}

TEST(UiParser, GetAttr) {
  EXPECT_EQ(get_attr(R"(node text="hi" resource-id="a:id/b")", "resource-id"), "a:id/b");
  EXPECT_EQ(get_attr(R"(node mytext="x" text="y")", "text"), "x");
  EXPECT_EQ(get_attr(R"(node text="unterminated)", "text"), "");
  EXPECT_EQ(get_attr(R"(node class="A")", "text"), "");
  EXPECT_EQ(get_attr(R"(node text="")", "text"), "");
}

// The one-pass attribute finder of the scanner agrees with get_attr.
TEST(UiParser, NodeAttributesMatchGetAttr) {
  const char* tags[] = {
      R"(node text="a" checkable="true" checked="false" clickable="true")",
      R"(node content-desc="x=" text="checked=" checked="true" bounds="[1,2][3,4]")",
      R"(node resource-id="r" text="selected="true" selected="false")",
      R"(node text="=""" class="C" package="p" focused="true" scrollable="true" enabled="true")",
      R"(node long-clickable="true" clickable="false" unchecked="true" checked="false")",
  };
  for (const char* tag : tags) {
    SCOPED_TRACE(tag);
    const auto n = parse(std::string("<") + tag + "/>");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].text, get_attr(tag, "text"));
    EXPECT_EQ(n[0].content_desc, get_attr(tag, "content-desc"));
    EXPECT_EQ(n[0].resource_id, get_attr(tag, "resource-id"));
    EXPECT_EQ(n[0].class_name, get_attr(tag, "class"));
    EXPECT_EQ(n[0].package, get_attr(tag, "package"));
    EXPECT_EQ(n[0].clickable, get_attr(tag, "clickable") == "true");
    EXPECT_EQ(n[0].checked, get_attr(tag, "checked") == "true");
    EXPECT_EQ(n[0].selected, get_attr(tag, "selected") == "true");
    EXPECT_EQ(n[0].focused, get_attr(tag, "focused") == "true");
    EXPECT_EQ(n[0].scrollable, get_attr(tag, "scrollable") == "true");
    EXPECT_EQ(n[0].enabled, get_attr(tag, "enabled") == "true");
    EXPECT_EQ(n[0].bounds, parse_bounds(get_attr(tag, "bounds")).value_or(Bounds{0, 0, 0, 0}));
  }
}

TEST(UiParser, Bounds) {
  struct Case {
    const char* text;
    std::optional<Bounds> want;
  };
  const Case cases[] = {
      {"[0,0][1080,1920]", Bounds{0, 0, 1080, 1920}},
      {"[0,0][1080,1920", Bounds{0, 0, 1080, 1920}},
      {"0,0,1080,1920", Bounds{0, 0, 1080, 1920}},
      {"[-10,5][20,15]", Bounds{-10, 5, 20, 15}},
      {"[+1,2][3,4]", Bounds{1, 2, 3, 4}},
      {"[-2147483648,0][2147483647,1]", Bounds{INT32_MIN, 0, INT32_MAX, 1}},
      {"[0, 0][1080,1920]", std::nullopt},
      {"[0,0][1080]", std::nullopt},
      {"[0,0][1,2][3]", std::nullopt},
      {"[0,0][2147483648,1]", std::nullopt},
      {"[-21474836480,0][1,1]", std::nullopt},
      {"[-2147483649,0][1,1]", std::nullopt},
      {"[0000000000001,0][1,1]", Bounds{1, 0, 1, 1}},
      {"[-[5,0][1,1]", Bounds{-5, 0, 1, 1}},
      {"[a,0][1,1]", std::nullopt},
      {"[-,0][1,1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bounds(c.text), c.want);
  }
  EXPECT_EQ(center_of({0, 0, 5, 5}), (Point{2, 2}));
  EXPECT_EQ(center_of({-5, -5, 0, 0}), (Point{-2, -2}));
  EXPECT_EQ(center_of({INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}), (Point{INT32_MAX, INT32_MAX}));
}

TEST(UiParser, CountsEveryLevel) {
  const auto nodes = parse(R"(<hierarchy><node clickable="true"><node/><node clickable="true">)"
                           R"(<node clickable="true"/></node></node></hierarchy>)");
  EXPECT_EQ(count_elements(nodes), 4u);
  EXPECT_EQ(count_clickable(nodes), 3u);
}

// Regression: a dump nested very deep must not overflow the stack when it is
// parsed, counted, copied, searched, written or destroyed.
TEST(UiParser, VeryDeepDumpIsHandledWithoutRecursion) {
  constexpr int kDepth = 200000;
  std::string xml = "<hierarchy>";
  for (int i = 0; i < kDepth; ++i) xml += R"(<node class="c" text="t" enabled="true" bounds="[0,0][10,10]">)";
  xml += R"(<node text="leaf" enabled="true" bounds="[0,0][1,1]"/>)";
  for (int i = 0; i < kDepth; ++i) xml += "</node>";
  xml += "</hierarchy>";
  {
    auto nodes = parse(xml);
    EXPECT_EQ(count_elements(nodes), kDepth + 1u);
    std::vector<UiElement> copy = nodes;
    EXPECT_TRUE(copy == nodes);
    EXPECT_EQ(find_elements(copy, UiSelector::text("leaf")).size(), 1u);
    EXPECT_EQ(flatten_all_elements(copy).size(), kDepth + 1u);
    const std::string json = to_json_text(copy[0], false);
    EXPECT_TRUE(json.ends_with("]}"));
    std::ostringstream summary;
    print_clickable_summary(copy, 0, summary);
  }
  // Left open: the end of input closes every level.
  const std::string open_only = xml.substr(0, xml.find("</node>"));
  EXPECT_EQ(count_elements(parse(open_only)), kDepth + 1u);
}

}  // namespace
}  // namespace qlix_lib::core::ui
