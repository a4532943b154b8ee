/*
 * Checks how a source, its tokens and their callbacks behave together, on one thread and across
 * several. A callback is registered through a token and runs when the source is cancelled, or at
 * once in its constructor if that has already happened. Destroying a callback takes it off the
 * list, so the order of construction, cancellation and destruction decides each result. Atomics
 * and joins put the threaded cases in a known order.
 */
#include "drosk/cancellation/Cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace drosk {
namespace {

TEST(Cancellation, CallbacksRunNewestFirstOnceAndAtOnceWhenLate) {
  CancellationSource source;
  std::vector<std::string> order;
  CancellationCallback a(source.getToken(), [&] { order.push_back("a"); });
  CancellationCallback b(source.getToken(), [&] { order.push_back("b"); });
  // The result tells whether cancellation had been requested before, so the first call gives
  // false.
  EXPECT_FALSE(source.requestCancellation());
  EXPECT_TRUE(source.requestCancellation());  // already requested; runs nothing
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
  CancellationCallback late(source.getToken(), [&] { order.push_back("late"); });
  EXPECT_EQ(order.back(), "late");
  EXPECT_TRUE(source.getToken().isCancellationRequested());
}

TEST(Cancellation, ATokenWithoutSourcesNeverRunsItsCallback) {
  CancellationToken token;
  {
    CancellationSource source;
    token = source.getToken();
    EXPECT_TRUE(token.canBeCancelled());
  }
  // The source is gone, so nothing can cancel this token any more, though it was live inside the
  // block.
  EXPECT_FALSE(token.canBeCancelled());
  bool ran = false;
  CancellationCallback cb(token, [&] { ran = true; });
  EXPECT_FALSE(ran);
  CancellationCallback onEmpty(CancellationToken(), [&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Cancellation, ACallbackMayDestroyItselfWhileRunning) {
  CancellationSource source;
  std::unique_ptr<CancellationCallback> self;
  bool after = false;
  self = std::make_unique<CancellationCallback>(source.getToken(), [&] { self.reset(); });
  // Runs between the other two. Its flag shows that the walk through the callbacks goes on after
  // newest has deleted itself.
  CancellationCallback older(source.getToken(), [&] { after = true; });
  // Registered later, so it runs first and removes itself mid-run.
  std::unique_ptr<CancellationCallback> newest =
      std::make_unique<CancellationCallback>(source.getToken(), [&] { newest.reset(); });
  source.requestCancellation();
  EXPECT_EQ(self, nullptr);
  EXPECT_EQ(newest, nullptr);
  EXPECT_TRUE(after);
}

TEST(Cancellation, RemovingOnAnotherThreadWaitsForTheRunningCallback) {
  CancellationSource source;
  std::atomic<int> phase{0};
  auto cb = std::make_unique<CancellationCallback>(source.getToken(), [&] {
    phase.store(1);
    while (phase.load() != 2) std::this_thread::yield();
    // Gives the main thread time to enter reset while the callback is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    phase.store(3);
  });
  std::thread canceller([&] { source.requestCancellation(); });
  while (phase.load() != 1) std::this_thread::yield();
  phase.store(2);
  cb.reset();  // must not return before the callback finished
  EXPECT_EQ(phase.load(), 3);
  canceller.join();
}

TEST(Cancellation, MergedTokensFollowAnyInputAndDeregisterFromAll) {
  // Cancels the first input in one round and the second in the other; either must be enough.
  for (int which = 0; which < 2; ++which) {
    CancellationSource s1, s2;
    auto t2 = s2.getToken();
    CancellationToken merged = CancellationToken::merge(s1.getToken(), t2);  // one moved, one copied
    EXPECT_TRUE(merged.canBeCancelled());
    bool ran = false;
    CancellationCallback cb(merged, [&] { ran = true; });
    (which == 0 ? s1 : s2).requestCancellation();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(merged.isCancellationRequested());
  }
  // A merged state that dies first leaves its inputs clean (ASan checks
  // the callback entries are unlinked and freed).
  CancellationSource s1, s2;
  {
    auto merged = CancellationToken::merge(s1.getToken(), s2.getToken());
  }
  bool ran = false;
  CancellationCallback cb(s1.getToken(), [&] { ran = true; });
  // The merged token is gone by now, so cancelling its former inputs must reach just the callbacks
  // that are left.
  s1.requestCancellation();
  s2.requestCancellation();
  EXPECT_TRUE(ran);
  // An input that was already cancelled cancels the merged token at once.
  auto merged = CancellationToken::merge(s1.getToken());
  EXPECT_TRUE(merged.isCancellationRequested());
}

TEST(CancellationConcurrent, RegistrationRacesCancellation) {
  for (int round = 0; round < 200; ++round) {
    CancellationSource source;
    std::atomic<int> ran{0};
    std::thread t([&] { source.requestCancellation(); });
    // Keeps each callback alive for the whole round, since destroying one early could remove it
    // before it runs.
    std::vector<std::unique_ptr<CancellationCallback>> cbs;
    for (int i = 0; i < 20; ++i)
      cbs.push_back(std::make_unique<CancellationCallback>(source.getToken(), [&] { ran.fetch_add(1); }));
    // Callbacks registered before the request run on t, and later ones run in their constructor
    // here. After the join both kinds are done, so the count must be 20 however the race went.
    t.join();
    EXPECT_EQ(ran.load(), 20);
  }
}

}  // namespace
}  // namespace drosk
