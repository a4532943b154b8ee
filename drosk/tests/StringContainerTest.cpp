// The 24-byte string, small_vector and reloc_vector: layout rules, growth
// numbers, and random operation sequences checked against std::string and
// std::vector models.
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drosk/SmallVector.h"
#include "drosk/SsoString.h"

namespace drosk {
namespace {

using Cat = sso_string_core::Category;

// The lengths sit on both sides of each boundary: 23 is the longest inline string and 254 the
// longest medium one.
TEST(SsoString, CategoryByLength) {
  struct LengthCase {
    std::size_t n;
    Cat cat;
  } cases[] = {{0, Cat::isSmall}, {23, Cat::isSmall}, {24, Cat::isMedium},
               {254, Cat::isMedium}, {255, Cat::isLarge}, {5000, Cat::isLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string text(c.n, 'q');
    sso_string s(text.data(), text.size());
    EXPECT_EQ(s.category(), c.cat);
    EXPECT_EQ(s.size(), c.n);
    EXPECT_EQ(s.c_str()[c.n], '\0');
    EXPECT_EQ(s.toStdString(), text);
  }
  static_assert(sizeof(sso_string) == 24);
  // The characters fill bytes 0 to 22 of the 24-byte object, which leaves just the last byte for
  // the terminator.
  sso_string full(std::string(23, 'z'));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&full)[23], 0);  // byte 23 is the NUL
  EXPECT_THROW(sso_string(static_cast<const char*>(nullptr)), std::logic_error);
}

// The 24th character moves the string out of the object with capacity 46, twice 23. Filling it to
// exactly 46 must not reallocate; the next character raises capacity to 70, which is 46 * 3 / 2 +
// 1.
TEST(SsoString, GrowthNumbers) {
  sso_string s(std::string(23, 'a'));
  s.push_back('b');
  EXPECT_EQ(s.category(), Cat::isMedium);
  EXPECT_EQ(s.capacity(), 46u);
  while (s.size() < 46) s.push_back('c');
  EXPECT_EQ(s.capacity(), 46u);
  s.push_back('d');
  EXPECT_EQ(s.capacity(), 70u);
  sso_string forced;
  // Ten characters would fit inline, but the flag forces a separate block.
  forced.core().reserve(10, /*disableSmall=*/true);
  EXPECT_EQ(forced.category(), Cat::isMedium);
}

TEST(SsoString, SelfAppendAcrossReallocation) {
  // The lengths make the append change category or stay within one: 10 grows to 15 and stays
  // small, 20 grows to 30 and becomes medium, 254 grows to 381 and becomes large. The source
  // pointer aims into the string's own storage, so the tail must be read correctly even when that
  // storage moves.
  for (std::size_t n : {10u, 20u, 23u, 40u, 254u, 300u}) {
    SCOPED_TRACE(n);
    std::string model;
    for (std::size_t i = 0; i < n; ++i) model.push_back(char('a' + i % 26));
    sso_string s(model);
    s.append(s.data() + n / 2, n - n / 2);  // its own tail
    model.append(model.substr(n / 2));
    EXPECT_EQ(s.toStdString(), model);
  }
}

// Large strings share one counted block, and each writing call has to detach its string first. The
// append, mutableData() and shrink() steps each check that the other owner keeps its old contents.
TEST(SsoString, LargeCopiesShareUntilWritten) {
  const std::string text(300, 'L');
  sso_string a(text);
  sso_string b = a;
  EXPECT_EQ(a.useCount(), 2u);
  EXPECT_EQ(a.data(), b.data());
  // Reporting no spare room sends an append down the growth path, where the string gets its own
  // block.
  EXPECT_EQ(b.capacity(), b.size());  // shared: growth must unshare
  b.append("tail");
  EXPECT_EQ(a.useCount(), 1u);
  EXPECT_EQ(a.toStdString(), text);
  EXPECT_EQ(b.toStdString(), text + "tail");
  sso_string c = a;
  c.mutableData()[0] = 'x';
  EXPECT_EQ(a[0], 'L');
  EXPECT_EQ(c[0], 'x');
  sso_string d = a;
  // The argument is the number of characters to drop, not the new length: 300 - 100 leaves 200.
  d.shrink(100);
  EXPECT_EQ(a.size(), 300u);
  EXPECT_EQ(d.size(), 200u);
  sso_string m(std::string(100, 'm'));
  sso_string mc = m;  // medium: a private exact copy
  EXPECT_NE(m.data(), mc.data());
  EXPECT_EQ(mc.capacity(), 100u);
}

// erase() clips a count that runs past the end and accepts a position equal to the size as a
// no-op; only a position beyond the size throws.
TEST(SsoString, EditingOperations) {
  sso_string s("hello world");
  s.erase(5, 100);
  EXPECT_EQ(s, "hello");
  s.erase(5, 3);
  EXPECT_EQ(s, "hello");
  EXPECT_THROW(s.erase(6, 1), std::out_of_range);
  const char ins[] = "XY";
  s.insert(s.data() + 2, ins, ins + 2);
  EXPECT_EQ(s, "heXYllo");
  // The source "XY" lies behind the insertion point, so opening the gap shifts the characters
  // being copied.
  s.insert(s.data(), s.data() + 2, s.data() + 4);  // from itself
  EXPECT_EQ(s, "XYheXYllo");
  // Takes four characters from index 2 of "XYheXYllo", again from the storage being overwritten.
  s.assign(s.data() + 2, 4);
  EXPECT_EQ(s, "heXY");
  s.assign(3, 'k');
  EXPECT_EQ(s, "kkk");
  sso_string filled(30, '-');
  EXPECT_EQ(filled.toStdString(), std::string(30, '-'));

  std::ostringstream os;
  os.width(6);
  os.fill('*');
  os << std::left << sso_string("ab");
  EXPECT_EQ(os.str(), "ab****");
  EXPECT_EQ(fmt::format("[{:>5}]", sso_string("ab")), "[   ab]");
  EXPECT_EQ(fmt::format("[{:.1}]", StringPiece("ab")), "[a]");
}

// Random operations on sso_string and std::string side by side.
TEST(SsoString, MatchesStdStringModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    sso_string s;
    std::string m;
    std::vector<sso_string> copies;  // keep large blocks shared
    for (int step = 0; step < 60; ++step) {
      const unsigned op = rng() % 8;
      // Roughly one draw in four allows up to 399 characters and the rest stay below 30, so the
      // string moves through all three categories.
      const std::size_t len = rng() % (rng() % 4 == 0 ? 400 : 30);
      std::string piece(len, char('a' + rng() % 26));
      switch (op) {
        case 0: s.append(piece); m.append(piece); break;
        case 1: s.push_back('p'); m.push_back('p'); break;
        case 2: {
          // The + 1 lets the position equal the size, which is valid for both strings.
          const std::size_t pos = m.empty() ? 0 : rng() % (m.size() + 1);
          s.erase(pos, len);
          m.erase(pos, len);
          break;
        }
        case 3: {
          const std::size_t pos = m.empty() ? 0 : rng() % (m.size() + 1);
          s.insert(s.data() + pos, piece.data(), piece.data() + piece.size());
          m.insert(pos, piece);
          break;
        }
        case 4: s.assign(piece.data(), piece.size()); m = piece; break;
        case 5: {
          // shrink() takes the count to remove while resize() takes the final length, hence the
          // subtraction for the model.
          const std::size_t cut = m.empty() ? 0 : rng() % (m.size() + 1);
          s.shrink(cut);
          m.resize(m.size() - cut);
          break;
        }
        case 6: copies.push_back(s); break;
        case 7: {
          if (!m.empty()) {
            const std::size_t off = rng() % m.size();
            const std::size_t n = m.size() - off;
            // Passes a pointer into s itself; the model goes through a substr() copy.
            s.append(s.data() + off, n);
            m.append(m.substr(off));
          }
          break;
        }
      }
      ASSERT_EQ(s.size(), m.size());
      ASSERT_EQ(s.toStdString(), m);
      ASSERT_EQ(s.c_str()[s.size()], '\0');
      ASSERT_GE(s.capacity(), s.size());
    }
  }
}

// ---- small_vector ----

struct Tracked {
  // Constructors add one, the destructor subtracts one and assignments leave it alone, so zero
  // after all vectors are gone means each constructed element was destroyed once.
  static inline int live = 0;
  int v;
  // Implicit on purpose of use: brace lists of int and push_back(x) rely on the conversion.
  Tracked(int x) : v(x) { ++live; }  // NOLINT
  Tracked(const Tracked& o) : v(o.v) { ++live; }
  Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { --live; }
  bool operator==(const Tracked& o) const { return v == o.v; }
};

TEST(SmallVector, GrowthNumbersAndFlags) {
  small_vector<short, 10> s;
  for (int i = 0; i < 10; ++i) s.push_back(short(i));
  EXPECT_FALSE(s.isExtern());
  s.push_back(10);
  EXPECT_TRUE(s.isExtern());
  // Ten elements fit inline, and the eleventh raises capacity to 10 * 3 / 2 + 1 = 16.
  EXPECT_EQ(s.capacity(), 16u);
  EXPECT_FALSE(s.isCapacityInHeap());

  small_vector<void*, 2> p;
  EXPECT_TRUE((small_vector<void*, 2>::kCapacityInHeap));
  // Two inline pointers plus one more word make up the whole object.
  EXPECT_EQ(sizeof(p), 3 * sizeof(void*));
  std::vector<std::size_t> caps;
  for (int i = 0; i < 12; ++i) {
    p.push_back(nullptr);
    caps.push_back(p.capacity());
  }
  EXPECT_TRUE(p.isCapacityInHeap());
  // Each step is old * 3 / 2 + 1 in integer arithmetic: 2, 4, 7, 11, 17. An entry changes only
  // when a push finds the vector full, as at the third, fifth, eighth and twelfth.
  EXPECT_EQ(caps, (std::vector<std::size_t>{2, 2, 4, 4, 7, 7, 7, 11, 11, 11, 11, 17}));

  small_vector<int, 1> one;
  one.insert(one.begin(), 1);
  EXPECT_FALSE(one.isExtern());
  one.push_back(2);
  EXPECT_EQ(one.capacity(), 2u);

  small_vector<int, 2> r;
  r.reserve(3);
  // A reserve gives at least the normal growth step, so 3 becomes 4, while 10 exceeds that step
  // and is used as it is.
  EXPECT_EQ(r.capacity(), 4u);
  small_vector<int, 2> r10;
  r10.reserve(10);
  EXPECT_EQ(r10.capacity(), 10u);
  EXPECT_EQ((small_vector<int, 2>::max_size()), (std::size_t(1) << 62) - 1);
  EXPECT_THROW((small_vector<int, 2>::computeNewSize(std::size_t(1) << 63)), std::length_error);
  try {
    // One more than max_size(). The failed call must leave the vector as it was, which the
    // capacity check after the handler confirms.
    r.reserve(std::size_t(1) << 62);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "max_size exceeded in small_vector");
  }
  EXPECT_EQ(r.capacity(), 4u);
}

TEST(SmallVector, InsertEraseAndSelfInsertion) {
  small_vector<Tracked, 2> v{1, 2};
  v.insert(v.begin(), Tracked(0));  // full: grows with the new one first
  EXPECT_EQ((std::vector<int>{v[0].v, v[1].v, v[2].v}), (std::vector<int>{0, 1, 2}));
  // The vector is {0, 1, 2} here. Inserting at 1 shifts the referenced element, so its value has
  // to be secured first; the result is {0, 2, 1, 2}.
  v.insert(v.begin() + 1, v[2]);  // an element of the vector itself
  EXPECT_EQ(v[1].v, 2);
  // An empty range removes nothing and returns its own position.
  auto it = v.erase(v.begin() + 1, v.begin() + 1);
  EXPECT_EQ(it, v.begin() + 1);
  EXPECT_EQ(v.size(), 4u);
  v.erase(v.begin(), v.begin() + 2);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].v, 1);
  small_vector<Tracked, 2> full{7, 8};
  full.emplace_back(full[0]);  // growth while the argument lives in the old block
  EXPECT_EQ(full[2].v, 7);
}

// Moving from a vector with a heap block leaves the source empty, back on inline storage and ready
// for use. Moving from inline storage must leave the source empty as well.
TEST(SmallVector, CopyAndMoveRules) {
  small_vector<Tracked, 2> heap{1, 2, 3, 4, 5};
  small_vector<Tracked, 2> moved(std::move(heap));
  EXPECT_TRUE(moved.isExtern());
  EXPECT_TRUE(heap.empty());
  EXPECT_FALSE(heap.isExtern());
  heap.push_back(9);  // usable again
  EXPECT_EQ(heap[0].v, 9);

  small_vector<Tracked, 2> longer{1, 2, 3, 4, 5, 6};
  const std::size_t cap = longer.capacity();
  small_vector<Tracked, 2> shorter{7, 8, 9};
  longer = shorter;
  // Assigning a shorter vector reuses the existing block instead of allocating a smaller one.
  EXPECT_EQ(longer.capacity(), cap);
  EXPECT_EQ(longer.size(), 3u);

  small_vector<Tracked, 4> inlineSrc{1, 2};
  small_vector<Tracked, 4> target{5, 6, 7};
  target = std::move(inlineSrc);
  EXPECT_EQ(target.size(), 2u);
  EXPECT_TRUE(inlineSrc.empty());
  small_vector<Tracked, 4> copy(target);
  EXPECT_TRUE(copy == target);
  auto& alias = copy;
  // Copying or moving a vector onto itself must keep both elements; clearing the target first
  // would lose them.
  copy = alias;
  copy = std::move(alias);
  EXPECT_EQ(copy.size(), 2u);
}

// Random operations against std::vector, over inline counts 1, 2 and 5,
// with a counting element type.
template <std::size_t N>
void runSmallVectorModel(unsigned seed) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 100; ++round) {
    {
      // The inner braces end the life of v before the count of live elements is checked for the
      // round.
      small_vector<Tracked, N> v;
      std::vector<int> m;
      for (int step = 0; step < 80; ++step) {
        const int x = int(rng() % 1000);
        switch (rng() % 9) {
          case 0:
          case 1: v.push_back(x); m.push_back(x); break;
          case 2: {
            const std::size_t pos = rng() % (m.size() + 1);
            v.insert(v.begin() + pos, Tracked(x));
            m.insert(m.begin() + pos, x);
            break;
          }
          case 3:
            if (!m.empty()) {
              const std::size_t a = rng() % m.size();
              // b runs from a to the size inclusive, so empty ranges and whole tails both occur:
              // with size 5 and a = 3, b is 3, 4 or 5.
              const std::size_t b = a + rng() % (m.size() - a + 1);
              v.erase(v.begin() + a, v.begin() + b);
              m.erase(m.begin() + a, m.begin() + b);
            }
            break;
          case 4:
            if (!m.empty()) { v.pop_back(); m.pop_back(); }
            break;
          // These two cases send the contents through a second vector and back, by copy then move
          // and by move then copy. The model stays untouched because the contents must not change.
          case 5: { small_vector<Tracked, N> c(v); v = std::move(c); break; }
          case 6: { small_vector<Tracked, N> c(std::move(v)); v = c; break; }
          case 7: v.reserve(rng() % 40); break;
          case 8:
            if (!m.empty()) {
              const std::size_t pos = rng() % m.size();
              const std::size_t at = rng() % (m.size() + 1);
              // Saved before either insertion, so the model gets a plain value while v gets a
              // reference into itself.
              const int value = m[pos];
              v.insert(v.begin() + at, v[pos]);  // an element of the vector itself
              m.insert(m.begin() + at, value);
            }
            break;
        }
        ASSERT_EQ(v.size(), m.size());
        ASSERT_GE(v.capacity(), v.size());
        for (std::size_t i = 0; i < m.size(); ++i) ASSERT_EQ(v[i].v, m[i]);
      }
    }
    ASSERT_EQ(Tracked::live, 0);
  }
}

TEST(SmallVector, MatchesStdVectorModel) {
  // The counter is static and shared with the other tests, so it starts from zero here. A failed
  // ASSERT leaves only the helper it is in, and the remaining inline counts still run.
  Tracked::live = 0;
  runSmallVectorModel<1>(1);
  runSmallVectorModel<2>(2);
  runSmallVectorModel<5>(3);
}

TEST(RelocVector, GrowthSequence) {
  reloc_vector<iovec> v;
  std::vector<std::size_t> caps;
  std::size_t last = 0;
  for (int i = 0; i < 19000; ++i) {
    v.emplace_back(iovec{nullptr, std::size_t(i)});
    // Records a capacity only when it changes.
    if (v.capacity() != last) caps.push_back(last = v.capacity());
  }
  // Capacity doubles up to 256, then grows by half, rounding up: 6561 gives (6561 * 3 + 1) / 2 =
  // 9842. From there it doubles again to 19684, and the loop needs more than 9842 elements to
  // reach that step.
  const std::vector<std::size_t> expected = {4, 8, 16, 32, 64, 128, 256, 384, 576, 864, 1296,
                                             1944, 2916, 4374, 6561, 9842, 19684};
  EXPECT_EQ(caps, expected);
  EXPECT_EQ(v[18999].iov_len, 18999u);
  reloc_vector<iovec> r;
  r.reserve(5);
  // An explicit reserve is exact and is not rounded to a step of the growth sequence.
  EXPECT_EQ(r.capacity(), 5u);
}

}  // namespace
}  // namespace drosk
