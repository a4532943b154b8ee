// Function: placement, managers, moves and empty calls.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "drosk/Function.h"

namespace drosk {
namespace {

// Checks where Function stores its callable, how ownership passes through moves, and what an empty
// one does when called. Placement is observed through heapAllocatedMemory(), and lifetime through
// the use count of a shared_ptr captured by the callable.
TEST(Function, LayoutAndPlacement) {
  static_assert(sizeof(Function<void()>) == 64);
  static_assert(alignof(Function<void()>) == 16);
  // At 48 bytes this callable still fits in place, while the 49-byte one below goes to the heap,
  // so the pair pins the limit from both sides.
  struct alignas(16) Exact48 {
    std::array<char, 48> b{};
    int operator()() const { return b[0] + 1; }
  };
  struct Over49 {
    std::array<char, 49> b{};
    int operator()() const { return b[0] + 2; }
  };
  Function<int()> inSitu(Exact48{});
  EXPECT_EQ(inSitu.heapAllocatedMemory(), 0u);
  EXPECT_EQ(inSitu(), 1);
  Function<int()> onHeap(Over49{});
  EXPECT_EQ(onHeap.heapAllocatedMemory(), sizeof(Over49));
  EXPECT_EQ(onHeap(), 2);

  struct ThrowingMove {
    ThrowingMove() = default;
    ThrowingMove(ThrowingMove&&) noexcept(false) {}
    int operator()() const { return 3; }
  };
  Function<int()> throwingMove(ThrowingMove{});
  EXPECT_GT(throwingMove.heapAllocatedMemory(), 0u);  // its move could fail: heap

  // The unary plus turns the lambda into a plain function pointer.
  Function<int(int)> fp(+[](int x) { return x * 2; });
  EXPECT_EQ(fp(21), 42);
  EXPECT_EQ(fp.heapAllocatedMemory(), 0u);
}

TEST(Function, MovesEmptyTheSourceAndSelfMoveKeepsTheCallable) {
  // The pointed-to value counts calls, and the use count shows whether a captured copy is still
  // alive.
  auto counter = std::make_shared<int>(0);
  Function<void()> f([counter] { ++*counter; });
  Function<void()> g(std::move(f));
  EXPECT_FALSE(f);
  EXPECT_THROW(f(), std::bad_function_call);
  g();
  EXPECT_EQ(*counter, 1);
  auto& alias = g;
  g = std::move(alias);  // a no-op: the callable survives
  ASSERT_TRUE(g);
  g();
  EXPECT_EQ(*counter, 2);
  g = nullptr;
  EXPECT_FALSE(g);
  EXPECT_EQ(counter.use_count(), 1);
  Function<void()> empty;
  EXPECT_THROW(empty(), std::bad_function_call);
  // A null function pointer must give an empty Function, which throws when called instead of
  // jumping through null.
  Function<void()> nullFp(static_cast<void (*)()>(nullptr));
  EXPECT_FALSE(nullFp);
}

TEST(Function, HeapCallableFreedExactlyOnceAcrossMoves) {
  auto token = std::make_shared<int>(7);
  struct Big {
    std::shared_ptr<int> t;
    // The padding makes the callable too large for in-place storage.
    std::array<char, 200> pad{};
    int operator()() const { return *t; }
  };
  {
    Function<int()> a(Big{token, {}});
    Function<int()> b(std::move(a));
    Function<int()> c;
    c = std::move(b);
    Function<int()> d(std::move(c));
    EXPECT_EQ(d(), 7);
    // The two owners are token and the callable now in d; a, b and c must hold nothing.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Function, ConstSignatureAndCoercion) {
  const Function<std::string(const std::string&) const> greet(
      [](const std::string& n) { return "hi " + n; });
  EXPECT_EQ(greet("x"), "hi x");

  struct BaseArg {
    int v = 4;
  };
  struct DerivedArg : BaseArg {};
  Function<int(BaseArg&)> onBase([](BaseArg& b) { return b.v; });
  Function<int(DerivedArg&)> onDerived(CoerceTag{}, std::move(onBase));
  DerivedArg d;
  EXPECT_EQ(onDerived(d), 4);
  // The wrapped Function is itself too large to be stored in place.
  EXPECT_EQ(onDerived.heapAllocatedMemory(), sizeof(Function<int(BaseArg&)>));
  Function<int(DerivedArg&)> fromEmpty(CoerceTag{}, Function<int(BaseArg&)>());
  EXPECT_FALSE(fromEmpty);  // empty, not a forwarder to an empty one
}

TEST(Function, MoveOnlyCallables) {
  auto p = std::make_unique<int>(5);
  // The captured unique_ptr makes this lambda move-only, so std::function would not accept it.
  Function<int()> f([q = std::move(p)] { return *q; });
  Function<int()> g = std::move(f);
  EXPECT_EQ(g(), 5);
}

}  // namespace
}  // namespace drosk
