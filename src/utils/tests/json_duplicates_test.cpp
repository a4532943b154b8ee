// The reader that notes repeated members instead of failing, and where it
// places them.
#include <gtest/gtest.h>

#include "utils/json.h"

namespace {

using qlix_lib::utils::DuplicateMember;
using qlix_lib::utils::parse_json_noting_duplicates;

TEST(JsonDuplicates, NotedWithTheObjectPointer) {
  std::vector<DuplicateMember> d;
  auto doc = parse_json_noting_duplicates(
      R"({"a":1,"a":2,"params":{"arguments":{"key":"x","key":"y"},"list":[{"k":1,"k":2}]}})", d);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].object_path, "");
  EXPECT_EQ(d[0].name, "a");
  EXPECT_EQ(d[1].object_path, "/params/arguments");
  EXPECT_EQ(d[1].name, "key");
  EXPECT_EQ(d[2].object_path, "/params/list/0");
  EXPECT_EQ((*doc)["a"], 2);  // the later value
  EXPECT_EQ((*doc)["params"]["arguments"]["key"], "y");

  // Syntax errors still fail, and the list is cleared on every call.
  EXPECT_FALSE(parse_json_noting_duplicates(R"({"a":)", d));
  ASSERT_TRUE(parse_json_noting_duplicates(R"({"a":1})", d));
  EXPECT_TRUE(d.empty());
  // The strict reader is unchanged.
  EXPECT_FALSE(qlix_lib::utils::parse_json_strict(R"({"a":1,"a":2})"));
}

// Regression: each open level used to keep a copy of its whole pointer, so
// memory grew with the square of the depth; now depth is limited.
TEST(JsonDuplicates, NestingIsLimitedForBothReaders) {
  using qlix_lib::utils::kMaxJsonDepth;
  auto nested = [](size_t depth, const char* open, const char* close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, "[", "]"), true},
      {"objects at the limit",
       [] {
         std::string text;
         for (size_t i = 0; i < kMaxJsonDepth; ++i) text += "{\"k\":";
         return text + "1" + std::string(kMaxJsonDepth, '}');
       }(),
       true},
      {"one array too deep", nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"mixed, one too deep",
       [] {
         std::string text;
         for (size_t i = 0; i < kMaxJsonDepth / 2; ++i) text += "[{\"a\":";
         text += "[]";
         for (size_t i = 0; i < kMaxJsonDepth / 2; ++i) text += "}]";
         return text;
       }(),
       false},
      {"100k levels, unclosed", std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DuplicateMember> d;
    auto noted = parse_json_noting_duplicates(c.text, d);
    auto strict = qlix_lib::utils::parse_json_strict(c.text);
    EXPECT_EQ(static_cast<bool>(noted), c.ok);
    EXPECT_EQ(static_cast<bool>(strict), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(noted);
      EXPECT_TRUE(noted.error().message().starts_with("nesting deeper than 512 levels at line 1 column "))
          << noted.error().message();
    }
  }
  // The position is that of the first container too many.
  auto deep = qlix_lib::utils::parse_json_strict(std::string(kMaxJsonDepth + 1, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nesting deeper than 512 levels at line 1 column 513");
  // Duplicates deep down still name their object.
  std::vector<DuplicateMember> d;
  ASSERT_TRUE(parse_json_noting_duplicates(R"([[{"x":[{"a":1,"a":2}]}]])", d));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].object_path, "/0/0/x/0");
}

// Records that list some members: a listed member given twice fails with
// its position; any other member may be repeated, at any depth.
TEST(JsonDuplicates, OnlyListedMembersMustBeUnique) {
  using qlix_lib::utils::ListedMembers;
  static const ListedMembers kListed[] = {
      {"", {"results", "count"}},
      {"/results/*", {"id", "title"}},
  };
  struct Case {
    const char* text;
    const char* error;  // null: read
  };
  const Case cases[] = {
      {R"({"extra":1,"extra":2,"results":[]})", nullptr},
      {R"({"results":[{"id":"a","took":1,"took":2}]})", nullptr},
      {R"({"meta":{"count":1,"count":2}})", nullptr},       // "count" is listed at the top only
      {R"({"results":[{"x":{"id":1,"id":2}}]})", nullptr},  // nor is "id" below an item
      {R"({"results":[[{"id":1,"id":2}]]})", nullptr},      // an array in an array is not an item
      {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 18"},
      {R"({"results":[{"id":"a"},{"title":"x","title":"y"}]})", "duplicate field `title` at line 1 column 43"},
      {R"({"extra":1,"extra":)", "unexpected end of input; expected '[', '{', or a literal at line 1 column 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = qlix_lib::utils::parse_json_strict_listed(c.text, kListed);
    if (c.error == nullptr) {
      EXPECT_TRUE(doc) << doc.error().message();
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message(), c.error);
    }
  }
  // The later of two values is kept.
  auto doc = qlix_lib::utils::parse_json_strict_listed(R"({"x":1,"x":2})", kListed);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["x"], 2);
}

}  // namespace
