/*
 * Drives real event loops to check that write callbacks queued on a flush manager run together, in
 * queue order, after the other callbacks of the same batch. Callbacks append their name and loop
 * turn to a shared log, and the tests compare the log after draining the loop. Lifetime matters
 * here: callbacks and managers are destroyed while still linked, in both orders.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drosk/io/async/IoLoop.h"
#include "tarn/rivet/client/FlushManager.h"

namespace tarn::rivet {
namespace {

// A connection's write loop callback: records its name and the loop turn.
struct WriteCallback : FlushManager::FlushCallback {
  WriteCallback(std::string n, std::vector<std::string>& l, drosk::IoLoop& lp) : name(std::move(n)), log(l), loop(lp) {}
  void runLoopCallback() override {
    log.push_back(name + "@" + std::to_string(loop.getLoopCount() - start));
    if (then) then();
  }
  std::string name;
  std::vector<std::string>& log;
  drosk::IoLoop& loop;
  // Has to stay declared after loop: members are initialised in declaration order and this one
  // reads loop.
  std::uint64_t start = loop.getLoopCount();
  std::function<void()> then;
};

void drain(drosk::IoLoop& loop) {
  // Stops once nothing is scheduled; the limit of 20 turns keeps a callback that schedules itself
  // again from hanging the test.
  for (int i = 0; i < 20 && loop.getNumLoopCallbacks() > 0; ++i) loop.loopOnce();
}

TEST(RivetFlushManagerTest, TwoConnectionsShareOneFlushInEnqueueOrder) {
  drosk::IoLoop loop;
  std::vector<std::string> log;
  FlushManager& manager = FlushManager::getIoLoopLocal().getOrCreate(loop, loop);
  EXPECT_EQ(&FlushManager::getIoLoopLocal().getOrCreate(loop, loop), &manager);
  WriteCallback a("A", log, loop), b("B", log, loop);
  // A common start makes the turn numbers after "@" comparable between the two callbacks.
  a.start = b.start = loop.getLoopCount();
  // Both enqueue during one batch of loop callbacks; other work of that
  // batch runs first, then one flush runs both.
  loop.runInLoop([&] {
    log.push_back("first");
    manager.enqueueFlush(a);
  });
  loop.runInLoop([&] {
    log.push_back("second");
    manager.enqueueFlush(b);
    manager.enqueueFlush(a);  // already queued: keeps its place
    EXPECT_EQ(manager.pendingFlushes(), 2u);
  });
  loop.runInLoop([&] { log.push_back("third"); });
  drain(loop);
  // Three work entries and two writes: A was enqueued twice but runs once.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "first");
  EXPECT_EQ(log[1], "second");
  EXPECT_EQ(log[2], "third");
  // Same turn for both writes.
  EXPECT_EQ(log[3].substr(0, 2), "A@");
  EXPECT_EQ(log[4].substr(0, 2), "B@");
  EXPECT_EQ(log[3].substr(2), log[4].substr(2));
  EXPECT_EQ(manager.pendingFlushes(), 0u);
}

TEST(RivetFlushManagerTest, AFlushEnqueuedDuringTheFlushRunsInTheNextCycle) {
  drosk::IoLoop loop;
  std::vector<std::string> log;
  FlushManager manager(loop);
  WriteCallback a("A", log, loop), b("B", log, loop), c("C", log, loop);
  // C is queued while A runs, with B still waiting. It must not join the running flush, so it
  // comes after B and in a later turn.
  a.then = [&] { manager.enqueueFlush(c); };
  loop.runInLoop([&] {
    manager.enqueueFlush(a);
    manager.enqueueFlush(b);
  });
  drain(loop);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].substr(0, 2), "A@");
  EXPECT_EQ(log[1].substr(0, 2), "B@");
  EXPECT_EQ(log[2].substr(0, 2), "C@");
  EXPECT_GT(std::stoi(log[2].substr(2)), std::stoi(log[1].substr(2)));
}

TEST(RivetFlushManagerTest, UnlinksWithoutRunning) {
  drosk::IoLoop loop;
  std::vector<std::string> log;
  WriteCallback a("A", log, loop);
  {
    // Declared before the manager, so the manager is destroyed first, with this callback still
    // queued.
    WriteCallback gone("gone", log, loop);
    FlushManager manager(loop);
    manager.enqueueFlush(gone);
  }
  {
    // A destroyed callback leaves the queue; destroying the manager unlinks
    // the others without running them.
    auto manager = std::make_unique<FlushManager>(loop);
    auto b = std::make_unique<WriteCallback>("B", log, loop);
    manager->enqueueFlush(*b);
    manager->enqueueFlush(a);
    b.reset();
    manager.reset();
  }
  EXPECT_FALSE(a.isFlushQueued());
  // Running the loop afterwards shows that no flush stayed scheduled for the destroyed managers.
  drain(loop);
  EXPECT_TRUE(log.empty());
}

TEST(RivetFlushManagerTest, OneManagerPerLoop) {
  drosk::IoLoop one, two;
  FlushManager& a = FlushManager::getIoLoopLocal().getOrCreate(one, one);
  FlushManager& b = FlushManager::getIoLoopLocal().getOrCreate(two, two);
  EXPECT_NE(&a, &b);
  EXPECT_EQ(FlushManager::getIoLoopLocal().get(one), &a);
}

}  // namespace
}  // namespace tarn::rivet
