// flat_sorted_map: sorted unique keys, the inline first pair, hinted
// inserts with right and wrong hints, and get_ptr on maps of every kind.
#include "drosk/container/Chunked.h"
#include "drosk/container/FlatSortedMap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>

namespace drosk {
namespace {

using Map = flat_sorted_map<std::string, std::string>;

// Checks flat_sorted_map by comparing its iteration order and contents with literal lists and a
// std::map that receives the same inserts. keys() copies the keys in iteration order, so one
// vector comparison covers sorting and uniqueness together.
std::vector<std::string> keys(const Map& m) {
  std::vector<std::string> k;
  for (const auto& p : m) k.push_back(p.first);
  return k;
}

TEST(FlatSortedMap, FirstPairInlineSecondOnTheHeapInOrder) {
  Map m;
  // Indexing alone inserts the missing key with an empty value.
  m["m"];
  EXPECT_EQ(m.size(), 1U);
  EXPECT_EQ(m.find("m")->second, "");
  EXPECT_FALSE(m.container().isExtern());
  m["c"] = "x";
  EXPECT_TRUE(m.container().isExtern());
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c", "m"}));
  EXPECT_FALSE(m.insert({"c", "other"}).second);
  EXPECT_EQ(m["c"], "x");
  EXPECT_TRUE(m.insert({"ab", "1"}).second);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"ab", "c", "m"}));
}

TEST(FlatSortedMap, HintedInsertStaysSortedWhateverTheHint) {
  std::mt19937 rng(5);
  Map m;
  std::map<std::string, std::string> ref;
  for (int i = 0; i < 2000; ++i) {
    // With 300 possible keys and 2000 rounds, repeats are certain. Keys sort as text, so "10"
    // comes before "9".
    const std::string k = std::to_string(rng() % 300);
    // The offset can equal size(), so end() is drawn as a hint too.
    const std::size_t hint = m.size() ? rng() % (m.size() + 1) : 0;
    m.insert_with_hint(m.begin() + hint, {k, "v" + k});
    ref.emplace(k, "v" + k);
    // Two equal neighbours still count as sorted; the size comparison after the loop is what
    // catches a duplicate key.
    ASSERT_TRUE(std::is_sorted(m.begin(), m.end()));
  }
  ASSERT_EQ(m.size(), ref.size());
  auto it = ref.begin();
  for (const auto& p : m) {
    EXPECT_EQ(p.first, it->first);
    EXPECT_EQ(p.second, it->second);
    ++it;
  }
  // A right hint: placed there.
  Map n;
  n.insert({"b", ""});
  n.insert_with_hint(n.end(), {"c", ""});
  n.insert_with_hint(n.begin(), {"a", ""});
  // The hint points at the existing "b", whose empty value must survive.
  n.insert_with_hint(n.begin() + 1, {"b", "dup"});
  EXPECT_EQ(keys(n), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(n["b"], "");
}

TEST(FlatSortedMap, GetPtrSeesLaterChangesAndNullForMissing) {
  Map m;
  m["k"] = "1";
  std::string* p = get_ptr(m, std::string("k"));
  ASSERT_NE(p, nullptr);
  // The key exists, so this assigns in place and p still points at the value.
  m["k"] = "2";
  EXPECT_EQ(*p, "2");
  EXPECT_EQ(get_ptr(m, std::string("missing")), nullptr);
  std::unordered_map<std::string, std::string> um{{"a", "b"}};
  EXPECT_EQ(*get_ptr(um, std::string("a")), "b");
  EXPECT_EQ(get_ptr(um, std::string("z")), nullptr);
  ChunkedNodeMap<std::string, std::string> cm{{"ex", "what"}};
  EXPECT_EQ(*get_ptr(cm, std::string("ex")), "what");
  EXPECT_EQ(get_ptr(cm, std::string("none")), nullptr);
}

}  // namespace
}  // namespace drosk
