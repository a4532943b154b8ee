// Loops on threads of their own: posting from many threads, the named loop
// thread, the per-thread registry, loop-local storage torn down from both
// sides at once, and the virtual loop's lifetime.
#include "drosk/io/async/IoLoopThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "IoLoopTestUtil.h"
#include "drosk/io/async/IoLoopLocal.h"
#include "drosk/io/async/VirtualIoLoop.h"

namespace drosk {
namespace {

using namespace std::chrono_literals;

std::string threadComm(std::int32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ScopedIoLoopThread, RunsPostedWorkOnANamedThread) {
  ScopedIoLoopThread thread("Native");
  IoLoop* loop = thread.getIoLoop();
  std::promise<std::thread::id> ranOn;
  loop->runInIoLoopThreadAlwaysEnqueue([&] { ranOn.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ranOn.get_future().get(), thread.getThreadId());
  EXPECT_EQ(threadComm(loop->getLoopThreadId()), "Native");
  EXPECT_EQ(loop->getName(), "");  // the thread is named, not the loop
  IoLoop* registered = nullptr;
  loop->runInIoLoopThreadAndWait([&] { registered = IoLoopManager::get()->getIoLoop(); });
  EXPECT_EQ(registered, loop);
}

TEST(ScopedIoLoopThread, IsAnExecutorOfItsLoop) {
  std::vector<std::string> log;
  std::thread::id loopThread, ranOn;
  std::thread releaser;
  {
    ScopedIoLoopThread thread;
    loopThread = thread.getThreadId();
    IOExecutor& io = thread;
    EXPECT_EQ(io.getIoLoop(), thread.getIoLoop());
    Executor& executor = thread;
    std::promise<void> ran;
    executor.add([&] {
      ranOn = std::this_thread::get_id();
      ran.set_value();
    });
    ran.get_future().get();
    EXPECT_EQ(ranOn, loopThread);
    // A token taken on the thread is one on its loop: the loop's
    // destruction waits for it.
    auto token = getKeepAliveToken(static_cast<Executor*>(&thread));
    EXPECT_FALSE(token.isNotCounted());
    EXPECT_EQ(thread.getIoLoop()->loopKeepAliveCount(), 2);  // the token and loopForever's own
    releaser = std::thread([&, t = std::move(token)]() mutable {
      std::this_thread::sleep_for(20ms);
      log.push_back("token released");
      t.reset();
    });
    thread.getIoLoop()->runOnDestruction([&] { log.push_back("loop destroyed"); });
  }
  releaser.join();
  EXPECT_EQ(log, (std::vector<std::string>{"token released", "loop destroyed"}));
}

TEST(ScopedIoLoopThread, ManyProducersKeepTheirOrder) {
  ScopedIoLoopThread thread;
  constexpr int kProducers = 4, kTasks = 5000;
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        thread.getIoLoop()->runInIoLoopThread([&, p, i] {
          seen[std::size_t(p)].push_back(i);
          done.fetch_add(1, std::memory_order_release);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  thread.getIoLoop()->runInIoLoopThreadAndWait([] {});
  while (done.load(std::memory_order_acquire) < kProducers * kTasks) std::this_thread::yield();
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), std::size_t(kTasks));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
}

TEST(ScopedIoLoopThread, DestructionRunsPendingWorkOnTheLoopThread) {
  std::vector<std::string> log;
  std::thread::id loopThread, destructionThread, taskThread;
  {
    ScopedIoLoopThread thread;
    loopThread = thread.getThreadId();
    IoLoop* loop = thread.getIoLoop();
    loop->runInIoLoopThreadAndWait([&] {
      loop->runOnDestruction([&] {
        destructionThread = std::this_thread::get_id();
        log.push_back("on destruction");
      });
    });
    for (int i = 0; i < 50; ++i) {
      loop->runInIoLoopThreadAlwaysEnqueue([&, i] {
        taskThread = std::this_thread::get_id();
        if (i == 49) log.push_back("last task");
      });
    }
  }
  // Tasks still queued when the loop stopped run after its on-destruction
  // callbacks; earlier ones before.
  EXPECT_THAT(log, testing::UnorderedElementsAre("last task", "on destruction"));
  EXPECT_EQ(destructionThread, loopThread);
  EXPECT_EQ(taskThread, loopThread);
}

TEST(IoLoopManager, OneLoopPerThreadCreatedOnDemand) {
  IoLoopManager manager;
  std::thread([&] {
    IoLoop* first = manager.getIoLoop();
    EXPECT_EQ(manager.getIoLoop(), first);
    IoLoop other;
    EXPECT_THROW(manager.setIoLoop(&other, false), std::runtime_error);
    EXPECT_EQ(manager.getIoLoop(), first);
    manager.clearIoLoop();  // deletes the owned loop
    manager.setIoLoop(&other, false);
    EXPECT_EQ(manager.getIoLoop(), &other);
    manager.clearIoLoop();
  }).join();
}

class CountingObserver : public IoLoopObserver {
 public:
  std::uint32_t getSampleRate() const override { return 1; }
  void loopSample(std::int64_t, std::int64_t) override { ++samples; }
  std::atomic<int> samples{0};
};

// Loops the manager creates get its observer; loops it is only told about,
// and loops made before the observer was set, keep their own.
TEST(IoLoopManager, GivesItsObserverToTheLoopsItCreates) {
  IoLoopManager manager;
  EXPECT_EQ(manager.getObserver(), nullptr);
  std::thread([&] { EXPECT_EQ(manager.getIoLoop()->getObserver(), nullptr); }).join();

  auto observer = std::make_shared<CountingObserver>();
  manager.setObserver(observer);
  EXPECT_EQ(manager.getObserver(), observer);
  std::thread([&] {
    IoLoop* created = manager.getIoLoop();
    EXPECT_EQ(created->getObserver(), observer);
    created->runInLoop([] {});
    created->loopOnce(EVLOOP_NONBLOCK);
    EXPECT_EQ(observer->samples.load(), 1);
    manager.clearIoLoop();

    IoLoop own;
    manager.setIoLoop(&own, false);
    EXPECT_EQ(manager.getIoLoop()->getObserver(), nullptr);
    manager.clearIoLoop();
  }).join();
  // Another thread's loop, created while the observer is set, shares it.
  std::thread([&] { EXPECT_EQ(manager.getIoLoop()->getObserver(), observer); }).join();
}

struct Counted {
  explicit Counted(std::atomic<int>& n, int v = 0) : live(n), value(v) { ++live; }
  ~Counted() { --live; }
  std::atomic<int>& live;
  int value;
};

TEST(IoLoopLocal, KeepsTheFirstValueAndDestroysTheSecond) {
  std::atomic<int> live{0};
  IoLoop loop;
  IoLoopLocal<Counted> local;
  EXPECT_EQ(local.get(loop), nullptr);
  local.emplace(loop, live, 1);
  Counted& kept = local.emplace(loop, live, 2);
  EXPECT_EQ(kept.value, 1);
  EXPECT_EQ(live, 1);
  local.erase(loop);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(local.getOrCreate(loop, live, 3).value, 3);
}

TEST(IoLoopLocal, LoopsAndLocalsTornDownConcurrently) {
  std::atomic<int> live{0};
  for (int round = 0; round < 20; ++round) {
    auto threads = std::make_unique<std::vector<std::unique_ptr<ScopedIoLoopThread>>>();
    for (int i = 0; i < 3; ++i) threads->push_back(std::make_unique<ScopedIoLoopThread>());
    auto locals = std::make_unique<std::vector<std::unique_ptr<IoLoopLocal<Counted>>>>();
    for (int i = 0; i < 3; ++i) locals->push_back(std::make_unique<IoLoopLocal<Counted>>());
    for (auto& t : *threads) {
      IoLoop* loop = t->getIoLoop();
      loop->runInIoLoopThreadAndWait([&] {
        for (auto& l : *locals) l->getOrCreate(*loop, live);
      });
    }
    EXPECT_EQ(live, 9);
    std::thread killLocals([&] { locals.reset(); });
    threads.reset();
    killLocals.join();
    EXPECT_EQ(live, 0);
  }
}

TEST(VirtualIoLoop, DestructionWaitsForWorkPostedThroughIt) {
  ScopedIoLoopThread thread;
  IoLoop* loop = thread.getIoLoop();
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  std::vector<std::string> log;
  VirtualIoLoop& virtualLoop = loop->getVirtualIoLoop();
  EXPECT_EQ(&loop->getVirtualIoLoop(), &virtualLoop);
  std::future<void> done;
  auto* standalone = new VirtualIoLoop(*loop);
  standalone->runInIoLoopThread([&] {
    while (!release) std::this_thread::yield();
    ran = true;
  });
  standalone->runOnDestruction([&] { log.push_back("virtual on destruction"); });
  done = standalone->destroy();
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  release = true;
  done.get();
  EXPECT_TRUE(ran);
  EXPECT_THAT(log, testing::ElementsAre("virtual on destruction"));
  delete standalone;
}

// Handed out as a plain executor, it runs what is added in order, and a
// keep-alive token taken through that interface holds back its destruction
// until the token goes, from whichever thread.
TEST(VirtualIoLoop, ServesAsASequencedExecutorWhoseTokensDelayDestruction) {
  ScopedIoLoopThread thread;
  auto* virtualLoop = new VirtualIoLoop(*thread.getIoLoop());
  SequencedExecutor& sequenced = *virtualLoop;
  Executor& executor = sequenced;
  std::vector<int> order;
  std::promise<void> ran;
  for (int i = 0; i < 5; ++i) executor.add([&order, i] { order.push_back(i); });
  executor.add([&] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_THAT(order, testing::ElementsAre(0, 1, 2, 3, 4));
  // Each task gives its keep-alive back when it is destroyed, after it ran.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (virtualLoop->keepAliveCount() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(virtualLoop->keepAliveCount(), 1);

  auto token = getKeepAliveToken(&executor);
  ASSERT_TRUE(token);
  EXPECT_FALSE(token.isNotCounted());
  EXPECT_EQ(virtualLoop->keepAliveCount(), 2);
  auto copy = token.copy();
  EXPECT_EQ(virtualLoop->keepAliveCount(), 3);
  std::future<void> done = virtualLoop->destroy();
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  copy.reset();
  std::move(token).add([&](Executor::KeepAlive&&) { order.push_back(5); });  // its last token rides here
  done.get();
  EXPECT_THAT(order, testing::ElementsAre(0, 1, 2, 3, 4, 5));
  delete virtualLoop;
}

// A callback that throws does not end the process: the other callbacks
// still run, the loop's token is given back, and the first exception
// reaches whoever waits on the destruction future. The loop lives on.
TEST(VirtualIoLoop, AThrowingOnDestructionCallbackFailsTheDestructionFuture) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // The exception's shared count lives in the standard library, which the
  // thread sanitizer does not see: the loop thread dropping its copy after
  // the future is ready reads as a race with the catch here.
  GTEST_SKIP() << "the standard library's exception counts are not visible to the thread sanitizer";
#endif
#endif
  ScopedIoLoopThread thread;
  IoLoop* loop = thread.getIoLoop();
  const auto loopTokens = loop->loopKeepAliveCount();
  for (const bool standardException : {true, false}) {
    auto* virtualLoop = new VirtualIoLoop(*loop);
    std::vector<std::string> log;
    virtualLoop->runOnDestruction([&] { log.push_back("first"); });
    virtualLoop->runOnDestruction([&] {
      log.push_back("thrower");
      if (standardException) throw std::runtime_error("callback failed");
      throw 7;
    });
    virtualLoop->runOnDestruction([&] {
      log.push_back("after");
      throw std::logic_error("a later failure");
    });
    std::future<void> done = virtualLoop->destroy();
    if (standardException) {
      try {
        done.get();
        ADD_FAILURE() << "the destruction reported success";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "callback failed");
      }
    } else {
      EXPECT_THROW(done.get(), int);
    }
    EXPECT_THAT(log, testing::ElementsAre("first", "thrower", "after"));
    delete virtualLoop;
    EXPECT_EQ(loop->loopKeepAliveCount(), loopTokens);
  }
  std::promise<void> ran;
  loop->runInIoLoopThread([&] { ran.set_value(); });
  ran.get_future().get();
}

TEST(VirtualIoLoop, AnIdleOneDoesNotHoldTheLoopAndGoesFirst) {
  std::vector<std::string> log;
  {
    IoLoop loop;
    VirtualIoLoop& v = loop.getVirtualIoLoop();
    EXPECT_TRUE(loop.loop());  // runs out of events despite the virtual loop's token
    v.keepAliveAcquire();
    std::thread releaser([&] {
      loop.waitUntilRunning();
      std::this_thread::sleep_for(20ms);
      v.keepAliveRelease();  // from another thread
    });
    EXPECT_TRUE(loop.loop());  // held until the extra token went
    releaser.join();
    v.runOnDestruction([&] { log.push_back("virtual"); });
    loop.runOnDestruction([&] { log.push_back("loop"); });
  }
  EXPECT_THAT(log, testing::ElementsAre("virtual", "loop"));
}

}  // namespace
}  // namespace drosk
