/*
 * Tests the core shared by a promise and a future from the bottom up: bare cores driven call by
 * call, then whole chains, then DeferredExecutor and the executor slot. A result and a
 * continuation meet in a core in either order, and the second to arrive starts the continuation,
 * in place or on an executor's queue. ManualExecutor holds queued work until run(), which
 * separates what ran at once from what was merely handed over. Tests that make a bare core must
 * release its sides with detachOne themselves, while Tracked counters show when an unrun
 * continuation is destroyed.
 */
#include "drosk/futures/Future.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "TestExecutors.h"
#include "drosk/ExceptionHolder.h"
#include "drosk/Expected.h"

namespace drosk {

// Gives tests the core behind a promise without taking a share of it, so the pointer is good only
// while a promise or future still holds the core. It lies outside the unnamed namespace, where the
// same name would be a different type.
struct PromiseTestPeer {
  template <class T>
  static futures::detail::Core<T>* core(const Promise<T>& p) noexcept {
    return p.core_;
  }
};

namespace {

using futures::detail::Core;
using futures::detail::CoreBase;
using futures::detail::DeferredExecutor;
using futures::detail::InlineContinuation;
using futures::detail::KeepAlive;
using futures::detail::State;
using testing::DroppingExecutor;
using testing::ManualExecutor;
using testing::ThrowingExecutor;

// Counts live instances, so a test sees a continuation destroyed unrun.
struct Tracked {
  explicit Tracked(int* counter) : live(counter) { ++*live; }
  // A move hands the count over and leaves the source null, so a continuation moved into a core
  // still counts once. Declaring this move also removes the copy, which keeps lambdas holding a
  // Tracked move-only.
  Tracked(Tracked&& o) noexcept : live(std::exchange(o.live, nullptr)) {}
  ~Tracked() {
    if (live) --*live;
  }
  int* live;
};

// How a continuation ran: the executor of the keep-alive it got and
// whether the result or a failure reached it.
struct Seen {
  bool ran = false;
  Executor* ka = nullptr;
  std::string what;
  int value = 0;
};

auto recorder(Seen& seen) {
  // Holds seen by reference, so the Seen must outlive the continuation, including one still
  // waiting in an executor's queue.
  return [&seen](KeepAlive&& ka, Try<int>&& t) {
    seen.ran = true;
    seen.ka = ka.get();
    if (t.hasException()) seen.what = t.exception().what().c_str();
    else seen.value = t.value();
  };
}

// The core's transitions, with the executor in the slot, the inline
// permission, the completing executor and who comes second.
TEST(FutureCore, TransitionTable) {
  ManualExecutor ex, other;
  ThrowingExecutor refusing;
  enum Slot { None, Ex, Refusing };
  enum Completer { Outside, SameExecutor, OtherExecutor };
  struct Case {
    const char* name;
    bool callbackFirst;
    Slot slot;
    InlineContinuation inl;
    Completer completer;
    bool runsAtOnce;  // without running the executor's queue
    Executor* keepAlive;
    bool refused;
  };
  // The own-executor and forbid rows differ in one argument: with ex both in the slot and
  // completing, permit runs the continuation inside setResult, while forbid queues it on ex. With
  // no executor in the slot, the continuation gets the completer's token, such as the one for
  // other in the second row.
  const Case cases[] = {
      {"result first, no executor", false, None, InlineContinuation::permit, Outside, true, nullptr, false},
      {"callback first, no executor", true, None, InlineContinuation::permit, OtherExecutor, true, &other, false},
      {"callback first, inline on own executor", true, Ex, InlineContinuation::permit, SameExecutor, true, &ex, false},
      {"callback first, forbid inline", true, Ex, InlineContinuation::forbid, SameExecutor, false, &ex, false},
      {"callback first, other executor", true, Ex, InlineContinuation::permit, OtherExecutor, false, &ex, false},
      {"result first, with executor", false, Ex, InlineContinuation::permit, Outside, false, &ex, false},
      {"refusing executor", true, Refusing, InlineContinuation::permit, Outside, true, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto* core = Core<int>::make();
    if (c.slot == Ex) core->setExecutor(futures::detail::KeepAliveOrDeferred(getKeepAliveToken(ex)));
    if (c.slot == Refusing) core->setExecutor(futures::detail::KeepAliveOrDeferred(getKeepAliveToken(refusing)));
    KeepAlive completing;
    if (c.completer == SameExecutor) completing = getKeepAliveToken(ex);
    if (c.completer == OtherExecutor) completing = getKeepAliveToken(other);
    if (c.callbackFirst) {
      core->setCallback(recorder(seen), nullptr, c.inl);
      EXPECT_EQ(core->state(), c.inl == InlineContinuation::permit ? State::HasCallbackInline : State::HasCallback);
      core->setResult(std::move(completing), Try<int>(5));
    } else {
      core->setResult(std::move(completing), Try<int>(5));
      EXPECT_EQ(core->state(), State::HasResult);
      core->setCallback(recorder(seen), nullptr, c.inl);
    }
    // Done means the continuation has been handed over, not that it has run: in the rows with
    // runsAtOnce false it is still queued on ex here.
    EXPECT_EQ(core->state(), State::Done);
    EXPECT_EQ(seen.ran, c.runsAtOnce);
    ex.run();
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.ka, c.keepAlive);
    if (c.refused) EXPECT_EQ(seen.what, "std::runtime_error: executor refused");
    else EXPECT_EQ(seen.value, 5);
    // One call for the promise side and one for the future side; the second frees the core. The
    // keep-alive count is checked after that, so a token still held by the core would not be
    // mistaken for a leak.
    core->detachOne();
    core->detachOne();
    completing.reset();
    EXPECT_EQ(ex.keepAlives, 0);
  }
}

TEST(FutureCore, AnExecutorThatDropsTheTaskStillFreesEverything) {
  DroppingExecutor dropper;
  int live = 0;
  auto* core = Core<int>::make();
  core->setExecutor(futures::detail::KeepAliveOrDeferred(getKeepAliveToken(dropper)));
  core->setCallback([t = Tracked(&live)](KeepAlive&&, Try<int>&&) { FAIL(); }, nullptr,
                    InlineContinuation::permit);
  EXPECT_EQ(live, 1);
  // The dropper destroys the task instead of running it, and the task owns the continuation, so
  // live falls from 1 to 0.
  core->setResult(KeepAlive(), Try<int>(1));
  EXPECT_EQ(dropper.dropped, 1);
  EXPECT_EQ(live, 0);  // continuation released with the dropped task
  core->detachOne();
  core->detachOne();  // ASan reports a leak if the core survived
}

// Each statement runs in a child process, so the abort and the core it leaves behind do not touch
// this one. The second result meets HasResult in the first block and Done in the next, hence the
// different numbers.
TEST(FutureCoreDeathTest, InvariantBreachesNameTheOperationAndState) {
  EXPECT_DEATH(
      {
        auto* core = Core<int>::make();
        core->setResult(KeepAlive(), Try<int>(1));
        core->setResult(KeepAlive(), Try<int>(2));
      },
      "setResult unexpected state: 2");
  EXPECT_DEATH(
      {
        auto* core = Core<int>::make();
        core->setCallback([](KeepAlive&&, Try<int>&&) {}, nullptr, InlineContinuation::permit);
        core->setResult(KeepAlive(), Try<int>(1));
        core->setResult(KeepAlive(), Try<int>(2));
      },
      "setResult unexpected state: 32");
  // Releasing both sides is a breach when neither result nor callback has arrived: the second
  // detachOne runs the destructor on a core that never reached Done.
  EXPECT_DEATH(
      {
        auto* core = Core<int>::make();
        core->detachOne();
        core->detachOne();
      },
      "~Core unexpected state");
}

TEST(FutureCore, InterruptsFirstOneWinsAndNoneAfterTheResult) {
  struct Handler : futures::detail::InterruptHandler {
    explicit Handler(std::vector<std::string>* sink) : out(sink) {}
    void handle(const exception_holder& e) override { out->push_back(e.what().c_str()); }
    std::vector<std::string>* out;
  };
  std::vector<std::string> log;
  {
    // Raised before a handler: kept in the word, delivered when one comes,
    // and a second raise is ignored.
    Promise<int> p;
    auto f = p.getBareFuture();
    f.raise(exception_holder(std::runtime_error("first")));
    f.raise(exception_holder(std::runtime_error("second")));
    PromiseTestPeer::core(p)->setInterruptHandler(new Handler(&log));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"std::runtime_error: first"}));
  log.clear();
  {
    Promise<int> p;
    auto f = p.getBareFuture();
    PromiseTestPeer::core(p)->setInterruptHandler(new Handler(&log));
    p.setValue(1);
    f.raise(exception_holder(std::runtime_error("late")));
  }
  EXPECT_TRUE(log.empty());
  {
    // Raised and never handled: freed with the core (ASan checks).
    Promise<int> p;
    auto f = p.getBareFuture();
    f.raise(exception_holder(std::runtime_error("unhandled")));
  }
}

TEST(FutureCore, ProxyForwardsResultQueriesAndTheContinuation) {
  auto* target = Core<int>::make();
  auto* proxy = Core<int>::make();
  Seen seen;
  proxy->setProxy_(target);  // the proxy's promise side is gone
  EXPECT_EQ(proxy->state(), State::Proxy);
  EXPECT_FALSE(proxy->hasResult());
  target->setResult(KeepAlive(), Try<int>(9));
  EXPECT_TRUE(proxy->hasResult());
  // The proxy passes the continuation on to target, which already holds 9, so it runs within this
  // call and the proxy is left Empty.
  proxy->setCallback(recorder(seen), nullptr, InlineContinuation::permit);
  EXPECT_EQ(proxy->state(), State::Empty);
  EXPECT_EQ(seen.value, 9);
  // One detachOne for each core instead of two: setProxy_ gave up the proxy's promise side and
  // took over the target's future side.
  proxy->detachOne();   // the future side of the proxy
  target->detachOne();  // the target's promise side
}

TEST(Futures, MisuseTexts) {
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* what;
  };
  ManualExecutor ex;
  const Case cases[] = {
      {"fulfil twice",
       [] {
         Promise<int> p;
         p.setValue(1);
         p.setValue(2);
       },
       "Promise already satisfied"},
      {"fulfil moved-from",
       [] {
         Promise<int> p;
         Promise<int> q = std::move(p);
         p.setValue(1);
       },
       "Promise invalid"},
      {"via null", [] { Promise<int>().getBareFuture().via(static_cast<Executor*>(nullptr)); },
       "No executor provided to via"},
      {"via moved-from",
       [&] {
         Promise<int> p;
         auto f = p.getBareFuture();
         auto g = std::move(f);
         std::move(f).via(&ex);
       },
       "Future invalid"},
      {"second continuation",
       [&] {
         Promise<int> p;
         auto f = p.getBareFuture().via(&ex);
         f.setCallback_([](KeepAlive&&, Try<int>&&) {});
         f.setCallback_([](KeepAlive&&, Try<int>&&) {});
       },
       "Future already continued"},
  };
  for (const auto& c : cases) {
    try {
      c.act();
      ADD_FAILURE() << c.name;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.what) << c.name;
    }
  }
  // The second-continuation case leaves a task behind: unwinding destroys its unfulfilled promise,
  // and the resulting failure sends the first callback to ex, which runs it here.
  ex.run();
}

TEST(Futures, BrokenPromiseReachesTheConsumer) {
  std::string what;
  {
    Promise<Unit> p;
    auto f = p.getBareFuture().via(&InlineExecutor::instance());
    // The callback lives in the core, not in f. At the closing brace f goes first, then p, whose
    // destructor stores BrokenPromise and runs this at once through InlineExecutor, so what is
    // filled before the check.
    f.setCallback_([&](KeepAlive&&, Try<Unit>&& t) {
      ASSERT_TRUE(t.hasException());
      EXPECT_TRUE(t.exception().is_compatible_with<BrokenPromise>());
      what = t.exception().get_exception<BrokenPromise>()->what();
    });
  }
  EXPECT_EQ(what, "Broken promise for type name `drosk::Unit`");
}

}  // namespace
}  // namespace drosk

// Result types from outside the library, shaped like the RPC client's.
namespace sample {
struct ReplyState {};
template <class T>
struct ChunkStream {};
struct Packet {};
}  // namespace sample

namespace drosk {
namespace {

template <class T>
std::string brokenPromiseText() {
  std::string what;
  {
    Promise<T> p;
    auto f = p.getBareFuture().via(&InlineExecutor::instance());
    f.setCallback_([&](KeepAlive&&, Try<T>&& t) { what = t.exception().template get_exception<BrokenPromise>()->what(); });
  }
  return what;
}

TEST(Futures, BrokenPromiseSpellsEachResultType) {
  using Reply = sample::ReplyState;
  using Chunks = sample::ChunkStream<std::string>;
  using Packets = sample::ChunkStream<sample::Packet>;
  // The text is compared exactly: std::string rather than its basic_string expansion, a comma and
  // a space between arguments, no space between closing brackets.
  const std::pair<std::string, std::string> cases[] = {
      {brokenPromiseText<Unit>(), "drosk::Unit"},
      {brokenPromiseText<Expected<std::pair<Unit, Reply>, std::pair<exception_holder, Reply>>>(),
       "drosk::Expected<std::pair<drosk::Unit, sample::ReplyState>, std::pair<drosk::exception_holder, "
       "sample::ReplyState>>"},
      {brokenPromiseText<Chunks>(), "sample::ChunkStream<std::string>"},
      {brokenPromiseText<Expected<std::pair<Chunks, Reply>, std::pair<exception_holder, Reply>>>(),
       "drosk::Expected<std::pair<sample::ChunkStream<std::string>, sample::ReplyState>, "
       "std::pair<drosk::exception_holder, sample::ReplyState>>"},
      {brokenPromiseText<Packets>(), "sample::ChunkStream<sample::Packet>"},
      {brokenPromiseText<Expected<std::pair<Packets, Reply>, std::pair<exception_holder, Reply>>>(),
       "drosk::Expected<std::pair<sample::ChunkStream<sample::Packet>, sample::ReplyState>, "
       "std::pair<drosk::exception_holder, sample::ReplyState>>"},
      {brokenPromiseText<sample::ChunkStream<sample::ChunkStream<std::string>>>(),
       "sample::ChunkStream<sample::ChunkStream<std::string>>"},
  };
  for (const auto& [what, type] : cases) EXPECT_EQ(what, "Broken promise for type name `" + type + '`');
}

// With the value 1 the first stage logs a1 and returns 2, then the second logs b2 and returns the
// string 20. One ex.run() has to carry all the stages through, as nothing runs the queue again.
TEST(Futures, DeferredChainRunsOnTheExecutorNamedByVia) {
  ManualExecutor ex;
  Promise<int> p;
  std::vector<std::string> order;
  auto f = p.getBareFuture()
               .deferValue([&](int v) {
                 order.push_back("a" + std::to_string(v));
                 return v + 1;
               })
               .deferValue([&](int v) {
                 order.push_back("b" + std::to_string(v));
                 return std::to_string(v * 10);
               });
  p.setValue(1);
  EXPECT_TRUE(order.empty());  // nothing runs before via
  auto g = std::move(f).via(&ex);
  std::string last;
  auto done = std::move(g).thenTryInline([&](KeepAlive&& ka, Try<std::string>&& t) {
    EXPECT_EQ(ka.get(), &ex);
    last = t.value();
  });
  ex.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(last, "20");
  EXPECT_TRUE(done.isReady());
}

TEST(Futures, ExceptionsSkipValueStagesAndThrowingStagesBecomeResults) {
  Promise<int> p;
  int calls = 0;
  auto f = p.getBareFuture()
               .deferValue([&](int) -> int {
                 ++calls;
                 return 0;
               })
               .via(&InlineExecutor::instance());
  std::string what;
  auto g = std::move(f)
               .thenTryInline([&](KeepAlive&&, Try<int>&& t) -> int {
                 what = t.exception().what().c_str();
                 throw std::runtime_error("from a stage");
               })
               .thenTryInline([&](KeepAlive&&, Try<int>&& t) { what += " / " + std::string(t.exception().what().c_str()); });
  // InlineExecutor carries the failure through the whole chain inside this call. The value stage
  // is skipped, the next stage sees the logic_error and throws, and the last sees the
  // runtime_error in its place.
  p.setException(exception_holder(std::logic_error("input")));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(what, "std::logic_error: input / std::runtime_error: from a stage");
}

TEST(Futures, DroppingASemiFutureDestroysItsDeferredWorkUnrun) {
  int live = 0;
  std::string nextWhat;
  Promise<int> p;
  {
    auto f = p.getBareFuture().deferValue([t = Tracked(&live)](int) { ADD_FAILURE(); });
    EXPECT_EQ(live, 1);
    p.setValue(3);  // work is now waiting on the deferred executor
    EXPECT_EQ(live, 1);
  }
  // p is still alive here, so the release comes from dropping f and not from the end of the
  // promise.
  EXPECT_EQ(live, 0);
}

TEST(Futures, RefusingExecutorGivesTheContinuationTheFailure) {
  ThrowingExecutor refusing;
  Promise<int> p;
  std::string what;
  bool onCompletingThread = false;
  auto f = p.getBareFuture().via(&refusing).thenTryInline([&](KeepAlive&& ka, Try<int>&& t) {
    onCompletingThread = !ka;
    what = t.exception().what().c_str();
  });
  p.setValue(1);
  EXPECT_TRUE(onCompletingThread);
  EXPECT_EQ(what, "std::runtime_error: executor refused");
}

struct Tag : RequestContext {
  explicit Tag(int v) : value(v) {}
  int value;
};

TEST(Futures, ContinuationRunsUnderTheContextCapturedWhenAttached) {
  ManualExecutor ex;
  Promise<int> p;
  // Stays -1 if the continuation never runs, becomes 0 if it runs without a Tag, and 42 if the
  // captured context is active.
  int seenTag = -1;
  Future<Unit> f;
  {
    RequestContextScopeGuard g(std::make_shared<Tag>(42));
    f = p.getBareFuture().via(&ex).thenTryInline([&](KeepAlive&&, Try<int>&&) {
      auto* t = dynamic_cast<Tag*>(RequestContext::saveContext().get());
      seenTag = t ? t->value : 0;
    });
  }
  // The guard is gone by now, so neither completing the promise nor running ex happens under the
  // Tag; 42 can come only from the context saved at thenTryInline.
  p.setValue(1);
  EXPECT_EQ(RequestContext::saveContext(), nullptr);
  ex.run();
  EXPECT_EQ(seenTag, 42);
  EXPECT_EQ(RequestContext::saveContext(), nullptr);
}

// The deferred executor's transitions.
TEST(DeferredExecutor, WorkAndExecutorInEitherOrder) {
  ManualExecutor ex, other;
  struct Case {
    const char* name;
    bool workFirst;
    bool runInline;
    Executor* completing;
    bool runsAtOnce;
  };
  const Case cases[] = {
      {"work then executor, handed over", true, false, nullptr, false},
      {"work then executor, inline", true, true, nullptr, true},
      {"executor then work from that executor", false, false, &ex, true},
      {"executor then work from elsewhere", false, false, &other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DeferredExecutor::create();
    bool ran = false;
    auto work = [&](KeepAlive&& ka) {
      ran = true;
      // The token is ex's in all the cases, also when other completed the work: the completing
      // token affects where the work runs, not which executor it is given.
      EXPECT_TRUE(ka.get() == &ex);
    };
    KeepAlive completing = c.completing ? getKeepAliveToken(c.completing) : KeepAlive();
    if (c.workFirst) {
      d->addFrom(std::move(completing), work);
      EXPECT_EQ(d->state(), DeferredExecutor::State::WorkWaiting);
      // The work is already waiting, so runInline true runs it inside this call, while false
      // leaves it on ex's queue until ex.run().
      d->setExecutor(getKeepAliveToken(ex), c.runInline);
    } else {
      d->setExecutor(getKeepAliveToken(ex), false);
      d->addFrom(std::move(completing), work);
    }
    EXPECT_EQ(d->state(), DeferredExecutor::State::ExecutorSet);
    EXPECT_EQ(ran, c.runsAtOnce);
    ex.run();
    EXPECT_TRUE(ran);
  }
}

TEST(DeferredExecutor, DetachDropsWorkAndNestedFollowTheChoice) {
  ManualExecutor ex;
  int live = 0;
  auto d = DeferredExecutor::create();
  d->addFrom(KeepAlive(), [t = Tracked(&live)](KeepAlive&&) { ADD_FAILURE(); });
  d->detach();
  EXPECT_EQ(live, 0);
  // Detaching is final: work added later is destroyed rather than stored, so live is back to 0
  // once this statement ends.
  d->addFrom(KeepAlive(), [t = Tracked(&live)](KeepAlive&&) { ADD_FAILURE(); });
  EXPECT_EQ(live, 0);

  auto outer = DeferredExecutor::create();
  auto inner = DeferredExecutor::create();
  bool innerRan = false;
  inner->addFrom(KeepAlive(), [&](KeepAlive&&) { innerRan = true; });
  std::vector<futures::detail::DeferredWrapper> nested;
  // copy() gives outer its own reference while inner stays usable here for the getExecutor check.
  // The nested list is set before outer gets its executor, as that setExecutor call is what passes
  // ex down.
  nested.push_back(inner->copy());
  outer->setNestedExecutors(std::move(nested));
  outer->setExecutor(getKeepAliveToken(ex), false);
  EXPECT_EQ(inner->getExecutor(), &ex);
  ex.run();
  EXPECT_TRUE(innerRan);
}

// A DeferredExecutor holds one piece of work: the first addFrom leaves it in WorkWaiting, and a
// second ends the process instead of replacing the first.
TEST(DeferredExecutorDeathTest, SecondWorkIsAnInvariantBreach) {
  EXPECT_DEATH(
      {
        auto d = DeferredExecutor::create();
        d->addFrom(KeepAlive(), [](KeepAlive&&) {});
        d->addFrom(KeepAlive(), [](KeepAlive&&) {});
      },
      "DeferredExecutor::addFrom unexpected state: 1");
}

TEST(KeepAliveOrDeferred, CopyAsksTheExecutorForAFreshToken) {
  ManualExecutor ex;
  // Builds the word by hand: the cast to Executor* yields the base address, and the flag shares
  // the word with it, so the pointer must have that bit clear. This token adds nothing to
  // ex.keepAlives, which makes the 1 below the copy's own.
  futures::detail::KeepAliveOrDeferred slot(KeepAlive::fromWord(
      reinterpret_cast<std::uintptr_t>(static_cast<Executor*>(&ex)) | KeepAlive::kNotCounted));
  auto copy = slot.copy();
  EXPECT_EQ(ex.keepAlives, 1);  // not-counted source, counted copy
  EXPECT_EQ(copy.getKeepAliveExecutor(), &ex);
}

}  // namespace
}  // namespace drosk
