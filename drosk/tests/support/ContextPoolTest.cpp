#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drosk/compression/CompressionContextPool.h"

namespace drosk::compression {
namespace {

struct Context {
  int parameter = 0;
  static inline std::atomic<int> live{0};
  Context() { ++live; }
  ~Context() { --live; }
};
struct Creator {
  Context* operator()() const { return new Context(); }
};
struct Deleter {
  void operator()(Context* c) const { delete c; }
};
struct Resetter {
  void operator()(Context* c) const { c->parameter = 0; }
};
struct Sizeof {
  std::size_t operator()(const Context*) const { return sizeof(Context); }
};
struct Callback {
  explicit Callback(CompressionCoreLocalContextPoolBase* owner = nullptr) : pool(owner) {}
  void operator()() { ++calls; }
  CompressionCoreLocalContextPoolBase* pool;
  int calls = 0;
};
using Pool = CompressionCoreLocalContextPool<Context, Creator, Deleter, Resetter, Sizeof, Callback>;

TEST(ContextPoolTest, ReuseParksAndResets) {
  {
    Pool pool;
    Context* first;
    {
      auto a = pool.get();
      first = a.get();
      a->parameter = 5;
    }
    EXPECT_EQ(pool.shared().created(), 1u);
    // Back in this CPU's slot, reset; taken again without creating. The
    // thread stays on one CPU only approximately, so compare loosely.
    auto again = pool.get();
    EXPECT_EQ(again->parameter, 0);
    EXPECT_LE(pool.shared().created(), 2u);
    (void)first;
  }
  EXPECT_EQ(Context::live.load(), 0);  // everything idle is freed with the pool
}

TEST(ContextPoolTest, SecondReturnPushesTheFirstToTheSharedStack) {
  Pool pool(1);  // one stripe: the slot is certain
  auto a = pool.get();
  auto b = pool.get();
  Context* pa = a.get();
  EXPECT_EQ(pool.shared().created(), 2u);
  a.reset();
  b.reset();
  EXPECT_EQ(pool.shared().idle(), 1u);
  auto c = pool.get();  // the slot's context: b
  auto d = pool.get();  // the stack's: a, the first reuse runs the callback
  EXPECT_EQ(d.get(), pa);
  EXPECT_EQ(pool.shared().callback().calls, 1);
  EXPECT_EQ(pool.shared().created(), 2u);
}

TEST(ContextPoolTest, StripeCounts) {
  Pool pool(1);
  try {
    pool.setSize(0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CompressionCoreLocalContextPool must have at least 1 stripe");
  }
  { auto a = pool.get(); }
  pool.setSize(1);  // unchanged: the slot keeps its context
  EXPECT_EQ(pool.shared().idle(), 0u);
  pool.setSize(1000);
  EXPECT_EQ(pool.size(), 256u);
  EXPECT_EQ(pool.shared().idle(), 1u);  // the slots were emptied
}

TEST(ContextPoolTest, ConcurrentTakersNeverShareAContext) {
  Pool pool;
  std::vector<std::thread> threads;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto c = pool.get();
        if (c->parameter != 0) bad = true;
        c->parameter = 1;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  EXPECT_LE(pool.shared().created(), 8u + 256u);
}

}  // namespace
}  // namespace drosk::compression
