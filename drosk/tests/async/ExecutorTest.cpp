/*
 * Exercises keep-alive tokens, the default methods of the executor interfaces, the queued
 * immediate executor, the executor chosen by an RCU domain, and the nesting of blocking guards.
 * The token tests compare the executor's own count with the token's state, while the queue tests
 * log run order together with the request context seen by each function.
 */
#include "drosk/executors/Executor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestExecutors.h"
#include "drosk/executors/Rcu.h"
#include "drosk/io/async/RequestContext.h"

namespace drosk {
namespace {

using testing::ManualExecutor;

TEST(KeepAlive, FlagsFollowWhetherTheExecutorCounts) {
  ManualExecutor counting;
  auto& inl = InlineExecutor::instance();
  {
    auto a = getKeepAliveToken(counting);
    EXPECT_EQ(counting.keepAlives, 1);
    EXPECT_FALSE(a.isNotCounted());
    auto b = a;  // a copy asks again
    EXPECT_EQ(counting.keepAlives, 2);
    // A move hands over the existing count: b is left empty and the total stays at 2, held by a
    // and c.
    auto c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(counting.keepAlives, 2);
  }
  EXPECT_EQ(counting.keepAlives, 0);

  auto t = getKeepAliveToken(inl);
  // The not-counted mark lives in the token's word next to the address, and get() strips it.
  EXPECT_TRUE(t.isNotCounted());
  EXPECT_EQ(t.get(), &inl);
  // An alias copy of a not-counted token comes back without the alias bit.
  auto alias = ExecutorKeepAlive<>::fromWord(t.word() | ExecutorKeepAlive<>::kAlias);
  auto copy = alias;
  EXPECT_EQ(copy.word(), t.word());
  // Empty tokens stay empty.
  ExecutorKeepAlive<> empty;
  auto emptyCopy = empty;
  EXPECT_FALSE(emptyCopy);
  EXPECT_EQ(emptyCopy.word(), 0u);
}

TEST(KeepAlive, AddHandsTheTokenToTheWorkAndReleasesItWhenDropped) {
  ManualExecutor ex;
  Executor* seen = nullptr;
  getKeepAliveToken(ex).add([&](ExecutorKeepAlive<>&& ka) { seen = ka.get(); });
  // The queued work now owns the token, so the count stays at 1 until that work has run or is
  // destroyed.
  EXPECT_EQ(ex.keepAlives, 1);
  ex.run();
  EXPECT_EQ(seen, &ex);
  EXPECT_EQ(ex.keepAlives, 0);

  getKeepAliveToken(ex).add([](ExecutorKeepAlive<>&&) { FAIL(); });
  ex.queue.clear();  // dropped unrun
  EXPECT_EQ(ex.keepAlives, 0);
}

TEST(Executor, DefaultsOfTheInterfaces) {
  struct Plain : ScheduledExecutor {
    void add(Func) override {}
  } plain;
  try {
    plain.addWithPriority([] {}, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "addWithPriority() is not implemented for this Executor");
  }
  try {
    plain.scheduleAt([] {}, plain.now());
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unimplemented");
  }
  EXPECT_EQ(plain.getNumPriorities(), 1);
}

// A word made from the bare address lacks the not-counted mark, so reset() really calls
// keepAliveRelease() on an executor that never overrode the acquiring side. The death test runs
// this in a child process, which leaves the other tests unaffected.
TEST(ExecutorDeathTest, ReleasingANotCountedExecutorIsFatal) {
  struct Plain : Executor {
    void add(Func) override {}
  } plain;
  EXPECT_DEATH(
      {
        auto ka = ExecutorKeepAlive<>::fromWord(reinterpret_cast<std::uintptr_t>(static_cast<Executor*>(&plain)));
        ka.reset();
      },
      "keepAliveRelease\\(\\) should not be called for drosk::Executor types which do not override "
      "keepAliveAcquire\\(\\)");
}

struct Tag : RequestContext {
  explicit Tag(int v) : value(v) {}
  int value;
};

// Gives 0 both when no context is set and when the current one is not a Tag, since dynamic_cast
// yields null in either case.
int currentTag() {
  auto c = RequestContext::saveContext();
  auto* t = dynamic_cast<Tag*>(c.get());
  return t ? t->value : 0;
}

TEST(QueuedImmediateExecutor, NestedWorkRunsAfterwardsInOrderWithItsContext) {
  auto& ex = QueuedImmediateExecutor::instance();
  std::vector<std::string> order;
  RequestContextScopeGuard outer(std::make_shared<Tag>(7));
  // This function runs at once, inside add(). Work added while it runs is queued until it returns,
  // which is why "outer" is logged first.
  ex.add([&] {
    {
      RequestContextScopeGuard g(std::make_shared<Tag>(1));
      // The context is captured by add(): g is gone by the time this runs, yet it still sees 1.
      ex.add([&] { order.push_back("first@" + std::to_string(currentTag())); });
    }
    {
      RequestContextScopeGuard g(std::make_shared<Tag>(2));
      ex.add([&] {
        order.push_back("second@" + std::to_string(currentTag()));
        // Added while "second" runs under tag 2, so it inherits 2 and goes to the end of the
        // queue.
        ex.add([&] { order.push_back("third@" + std::to_string(currentTag())); });
      });
    }
    order.push_back("outer");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "first@1", "second@2", "third@2"}));
  EXPECT_EQ(currentTag(), 7);  // restored
}

TEST(QueuedImmediateExecutor, AThrowingFunctionIsLoggedAndTheQueueGoesOn) {
  auto& ex = QueuedImmediateExecutor::instance();
  bool ran = false;
  ::testing::internal::CaptureStderr();
  // Both inner functions are queued before either runs, so ran can only become true if the queue
  // continues past the exception.
  ex.add([&] {
    ex.add([] { throw std::runtime_error("boom"); });
    ex.add([&] { ran = true; });
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_NE(err.find("QueuedImmediateExecutor threw unhandled std::runtime_error: boom"), std::string::npos) << err;
  EXPECT_EQ(err[0], 'E');
}

TEST(RcuDomain, RunsItsCallbacksOnTheGivenExecutorOrTheQueuedImmediateOne) {
  ManualExecutor manual;
  rcu_domain own(&manual);
  EXPECT_EQ(&own.executor(), static_cast<Executor*>(&manual));
  rcu_domain byDefault;
  EXPECT_EQ(&byDefault.executor(), static_cast<Executor*>(&QueuedImmediateExecutor::instance()));
  rcu_domain null(nullptr);
  EXPECT_EQ(&null.executor(), &byDefault.executor());
}

TEST(ExecutorBlockingGuard, InnerGuardsInheritAndOverride) {
  EXPECT_FALSE(getExecutorBlockingContext());
  ManualExecutor a, b;
  {
    ExecutorBlockingGuard prohibit(ExecutorBlockingGuard::ProhibitTag{}, &a, "outer");
    {
      // The empty tag keeps "outer" and the prohibition stays in force, but the executor is
      // replaced by b.
      ExecutorBlockingGuard track(ExecutorBlockingGuard::TrackTag{}, &b, "");
      auto ctx = getExecutorBlockingContext();
      ASSERT_TRUE(ctx);
      EXPECT_EQ(ctx->tag, "outer");
      EXPECT_TRUE(ctx->terminateOnBlocking);
      EXPECT_EQ(ctx->executor, &b);
      {
        // Permit hides the context entirely for its scope; the tracking guard's context returns
        // when it ends.
        ExecutorBlockingGuard permit(ExecutorBlockingGuard::PermitTag{});
        EXPECT_FALSE(getExecutorBlockingContext());
      }
      EXPECT_TRUE(getExecutorBlockingContext());
    }
    EXPECT_EQ(getExecutorBlockingContext()->executor, &a);
  }
  EXPECT_FALSE(getExecutorBlockingContext());
}

// Guards must be destroyed innermost first. The outer one is on the heap because automatic objects
// could not be destroyed in the wrong order.
TEST(ExecutorBlockingGuardDeathTest, OutOfOrderDestructionEndsTheProcess) {
  EXPECT_DEATH(
      {
        auto* outer = new ExecutorBlockingGuard(ExecutorBlockingGuard::PermitTag{});
        ExecutorBlockingGuard inner(ExecutorBlockingGuard::PermitTag{});
        delete outer;
      },
      "dtor mismatch");
}

}  // namespace
}  // namespace drosk
