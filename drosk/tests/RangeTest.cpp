// String pieces: ordering and searches, checked against std::string_view.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "drosk/Conv.h"
#include "drosk/Range.h"

namespace drosk {
namespace {

// When one piece is a prefix of the other, the shorter sorts first. A suffix longer than the text
// is no match, and a null pointer makes an empty piece.
TEST(StringPiece, CompareAndEnds) {
  EXPECT_EQ(StringPiece("ab").compare("abc"), -1);
  EXPECT_EQ(StringPiece("abc").compare("ab"), 1);
  EXPECT_EQ(StringPiece("abc").compare("abc"), 0);
  EXPECT_GT(StringPiece("abd").compare("abc"), 0);
  EXPECT_TRUE(StringPiece("abc") <= "abc");
  EXPECT_TRUE(StringPiece("hello.txt").endsWith(".txt"));
  EXPECT_FALSE(StringPiece("txt").endsWith(".txt"));
  EXPECT_TRUE(StringPiece("x") == "x");
  EXPECT_EQ(StringPiece(static_cast<const char*>(nullptr)).size(), 0u);
}

// An empty needle is found at any start up to and including the size: 3 works for "abc", 4 does
// not. A single character needs a start below the size.
TEST(StringPiece, FindEdges) {
  const StringPiece abc("abc");
  EXPECT_EQ(abc.find(StringPiece(""), 3), 3u);
  EXPECT_EQ(abc.find(StringPiece(""), 4), StringPiece::npos);
  EXPECT_EQ(abc.find('c', 3), StringPiece::npos);
  EXPECT_EQ(abc.find('c', 1), 2u);
  EXPECT_EQ(abc.find(StringPiece("abcd")), StringPiece::npos);
  EXPECT_EQ(StringPiece("aaab").find(StringPiece("aab")), 1u);
  // At 0, "abab" matches before 'a' meets 'c'. The real match at 2 overlaps that attempt, so
  // skipping all the matched characters would miss it.
  EXPECT_EQ(StringPiece("abababc").find(StringPiece("ababc")), 2u);
}

// Searches over small alphabets, where partial matches and the skip rule
// matter most.
TEST(StringPiece, FindAgreesWithStringView) {
  // The fixed seed makes a failing case repeatable.
  std::mt19937 rng(8);
  for (int i = 0; i < 200000; ++i) {
    std::string hay(rng() % 40, 'a'), needle(rng() % 6, 'a');
    for (auto& c : hay) c = char('a' + rng() % 3);
    for (auto& c : needle) c = char('a' + rng() % 3);
    // Starts run to 44 and texts only to 39 characters, so some searches begin past the end.
    const std::size_t start = rng() % 45;
    const std::string_view h(hay);
    const auto expected = start > hay.size() ? std::string_view::npos : h.find(needle, start);
    ASSERT_EQ(StringPiece(hay).find(StringPiece(needle), start), expected)
        << hay << " / " << needle << " @" << start;
    if (!needle.empty()) {
      ASSERT_EQ(StringPiece(hay).find(needle[0], start),
                start >= hay.size() ? std::string_view::npos : h.find(needle[0], start));
    }
  }
}

// A caller's own string-like target for the concatenation.
struct CountingSink {
  std::string text;
  std::size_t reserved = 0;
  void append(const char* p, std::size_t n) { text.append(p, n); }
  void push_back(char c) { text.push_back(c); }
  std::size_t size() const { return text.size(); }
  // Only records the request, so the test can read the size estimate that to() computed.
  void reserve(std::size_t n) { reserved = n; }
};

}  // namespace

// A specialization has to sit in a namespace enclosing the template, so the unnamed namespace is
// closed around it. It must also come before the first to<CountingSink>.
template <>
struct IsStringLike<CountingSink> : std::true_type {};

namespace {

TEST(Concatenation, CallerDeclaredTargetAndEstimates) {
  // The estimate adds up to 12 and the text is 11 characters long; the difference is the NUL of
  // "port ".
  const CountingSink s = to<CountingSink>("port ", 0u, ':', -17, std::string("x"));
  EXPECT_EQ(s.text, "port 0:-17x");
  EXPECT_EQ(s.reserved, 6u + 1 + 1 + 3 + 1);  // the literal counts its NUL
}

}  // namespace
}  // namespace drosk
