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

}  // namespace
