/*
 * Checks the comparison, equality and sorting helpers of tarn::op::detail against fixed results.
 * Hash containers have no dependable iteration order, so the expected orderings are those of their
 * contents taken smallest first. The tests share no state: setOf builds small operands, and the
 * cmp lambdas adapt DefaultCompareThreeWay to int so that it can be passed as the element
 * comparison.
 */
#include <tarn/op/Compare.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tarn::op::detail;
using std::weak_ordering;

using Set = std::unordered_set<std::int64_t>;
using Map = std::unordered_map<std::int64_t, std::string>;

Set setOf(std::initializer_list<std::int64_t> in) {
  Set s;
  s.reserve(16);
  for (auto v : in) s.insert(v);
  return s;
}

TEST(Compare, Bytes) {
  EXPECT_EQ(compareBytes("ab", "abc"), weak_ordering::less);
  EXPECT_EQ(compareBytes("abc", "abd"), weak_ordering::less);
  EXPECT_EQ(compareBytes("", ""), weak_ordering::equivalent);
  EXPECT_EQ(compareBytes("\xff", "a"), weak_ordering::greater);  // unsigned bytes
}

TEST(Compare, HashSetsIgnoreInsertionOrder) {
  Set a, b;
  for (std::int64_t v : {5, 1, 9, 3}) a.insert(v);
  for (std::int64_t v : {3, 9, 1, 5}) b.insert(v);
  EXPECT_TRUE(unorderedSetEqual(a, b));
  EXPECT_EQ(compareUnorderedSets(a, b), weak_ordering::equivalent);
}

TEST(Compare, HashSetOrderingExamples) {
  struct Case {
    Set l, r;
    weak_ordering expected;
  };
  // The smallest elements are compared first and length decides only on a tie: {2} is greater than
  // {1, 5} because 2 > 1, while {1, 2} is less than {1, 2, 3} as its prefix.
  const std::vector<Case> cases = {
      {setOf({1, 2}), setOf({1, 3}), weak_ordering::less},
      {setOf({1, 2}), setOf({1, 2, 3}), weak_ordering::less},
      {setOf({2}), setOf({1, 5}), weak_ordering::greater},
      {setOf({}), setOf({0}), weak_ordering::less},
      {setOf({-1}), setOf({0}), weak_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareUnorderedSets(c.l, c.r), c.expected);
    // Swapping the operands must flip the result. An expected less becomes -1, and 0 <=> -1 is
    // greater; equivalent would stay 0 <=> 0.
    EXPECT_EQ(compareUnorderedSets(c.r, c.l), 0 <=> (c.expected < 0 ? -1 : c.expected > 0 ? 1 : 0));
  }
}

TEST(Compare, HashMapsCompareByTheSmallestKeyWhoseValuesDiffer) {
  Map a{{1, "x"}, {2, "b"}, {3, "a"}};
  Map b{{3, "z"}, {1, "x"}, {2, "c"}};
  EXPECT_FALSE(unorderedMapEqual(a, b));
  EXPECT_EQ(compareUnorderedMaps(a, b), weak_ordering::less);  // key 2: "b" < "c", key 3 never reached
  Map c{{2, "b"}, {3, "a"}, {1, "x"}};
  EXPECT_TRUE(unorderedMapEqual(a, c));
  EXPECT_EQ(compareUnorderedMaps(a, c), weak_ordering::equivalent);
  Map d{{0, "zzz"}};
  EXPECT_EQ(compareUnorderedMaps(a, d), weak_ordering::greater);  // key 1 against key 0
}

TEST(Compare, NaNIsUnequalToItselfAndSortingStaysInBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::unordered_set<double> s{nan, 1.0, 2.0};
  // NaN != NaN, so even a set compared with itself is unequal; a shortcut on object identity would
  // break this.
  EXPECT_FALSE(unorderedSetEqual(s, s));
  std::vector<double> many;
  // Every third entry is NaN, 67 of the 200. NaN ties with both 1 and 2 although 1 < 2, so the
  // predicate below is no strict weak ordering and std::sort would have undefined behaviour with
  // it.
  for (int i = 0; i < 200; ++i) many.push_back(i % 3 == 0 ? nan : double(i % 17));
  boundedSort(many, [](double x, double y) { return !(x == y) && x < y; });
  // Only the size is checked, because no particular order is defined once NaNs are mixed in.
  EXPECT_EQ(many.size(), 200u);
  // No NaN equals another, so the set keeps all 67 beside the 17 distinct numbers 0 to 16.
  std::unordered_set<double> big(many.begin(), many.end());
  (void)compareUnorderedSets(big, s);  // any result; no out-of-bounds read
  EXPECT_TRUE(0.0 == -0.0);
}

TEST(Compare, BoundedSortSorts) {
  std::vector<int> v{5, 3, 9, 1, 1, 0, 7, 2, 8};
  boundedSort(v, std::less<int>());
  EXPECT_EQ(v, (std::vector<int>{0, 1, 1, 2, 3, 5, 7, 8, 9}));
}

TEST(Compare, Lists) {
  std::vector<int> a{1, 2}, b{1, 2, 3}, c{1, 3};
  auto cmp = [](int x, int y) { return DefaultCompareThreeWay(x, y); };
  EXPECT_EQ(lexicographicalCompareThreeWay(a.begin(), a.end(), b.begin(), b.end(), cmp), weak_ordering::less);
  // The second elements, 3 against 2, decide before the shorter length of c can count.
  EXPECT_EQ(lexicographicalCompareThreeWay(c.begin(), c.end(), b.begin(), b.end(), cmp), weak_ordering::greater);
  EXPECT_EQ(lexicographicalCompareThreeWay(a.begin(), a.end(), a.begin(), a.end(), cmp), weak_ordering::equivalent);
}

TEST(Compare, OptionalAndBoxedFields) {
  auto cmp = [](int x, int y) { return DefaultCompareThreeWay(x, y); };
  // The bool before each value says whether it is present. Two absent fields are equal whatever
  // their values, here 1 and 2.
  EXPECT_TRUE(optionalEqual(false, 1, false, 2));
  EXPECT_FALSE(optionalEqual(true, 1, false, 1));
  // Absent sorts before present, even with 9 on the absent side and 0 on the present one.
  EXPECT_EQ(optionalCompare(false, 9, true, 0, cmp), weak_ordering::less);
  EXPECT_EQ(optionalCompare(false, 9, false, 0, cmp), weak_ordering::equivalent);
  std::unique_ptr<int> none, one = std::make_unique<int>(1), other = std::make_unique<int>(1);
  EXPECT_TRUE(boxedEqual(none, std::unique_ptr<int>()));
  EXPECT_FALSE(boxedEqual(none, one));
  // Boxes compare by the value they hold: these are two separate allocations of 1.
  EXPECT_TRUE(boxedEqual(one, other));
  EXPECT_EQ(boxedCompare(none, one, cmp), weak_ordering::less);
  EXPECT_EQ(boxedCompare(one, none, cmp), weak_ordering::greater);
  EXPECT_THROW(deref(none), std::logic_error);
}

}  // namespace
