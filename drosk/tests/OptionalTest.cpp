#include "drosk/Optional.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace drosk {
namespace {

TEST(Optional, StringsMoveOutAndCompareByValue) {
  Optional<std::string> a("payload"), b;
  EXPECT_TRUE(a.hasValue());
  EXPECT_FALSE(b.hasValue());
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(Optional<std::string>() == b);
  EXPECT_TRUE(b == none);

  b = std::move(a);  // the source is left empty, not holding a moved-from string
  EXPECT_FALSE(a.hasValue());
  EXPECT_EQ(*b, "payload");
  a = std::string("again");
  Optional<std::string> empty;
  a = std::move(empty);  // from an empty source: the target is cleared
  EXPECT_FALSE(a.hasValue());
  b = std::move(a);
  EXPECT_FALSE(b.hasValue());

  Optional<std::string> c("x"), d(c);
  EXPECT_TRUE(c == d);
  d = std::string("y");
  EXPECT_FALSE(c == d);
  Optional<std::string>& self = c;
  c = std::move(self);  // self-assignment does nothing
  EXPECT_EQ(*c, "x");
  c.clear();
  EXPECT_FALSE(c.hasValue());
  EXPECT_THROW(c.value(), OptionalValueMissing);
  EXPECT_STREQ(OptionalValueMissing().what(), "Empty Optional cannot be unwrapped");
  EXPECT_EQ(c.value_or("fallback"), "fallback");
}

TEST(Optional, VectorsOfStrings) {
  std::vector<std::string> v{"a", "b"};
  Optional<std::vector<std::string>> a(v);
  Optional<std::vector<std::string>> b(std::move(a));  // move construction empties the source
  EXPECT_FALSE(a.hasValue());
  EXPECT_EQ(*b, v);
  Optional<std::vector<std::string>> c(b);
  EXPECT_TRUE(b == c);
  c->push_back("c");
  EXPECT_FALSE(b == c);
  EXPECT_FALSE(b == Optional<std::vector<std::string>>(std::vector<std::string>{"a", "c"}));
}

// Assignment of a held value replaces and releases what was held; the
// destructor releases an engaged value once.
TEST(Optional, ReleasesWhatItHeld) {
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  {
    Optional<std::shared_ptr<int>> o(first);
    EXPECT_EQ(first.use_count(), 2);
    o = second;
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(second.use_count(), 2);
    o.emplace(first);
    EXPECT_EQ(second.use_count(), 1);
  }
  EXPECT_EQ(first.use_count(), 1);
}

}  // namespace
}  // namespace drosk
