// Producer and consumer racing on one core from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "TestExecutors.h"
#include "drosk/futures/Future.h"

namespace drosk {
namespace {

using futures::detail::KeepAlive;

TEST(FutureRace, SetResultAgainstSetCallback) {
  constexpr int kRounds = 20000;
  // Atomic because a continuation runs on whichever thread arrives second at its core, the
  // producer's or this one.
  std::atomic<int> ran{0};
  std::atomic<int> go{0};
  Promise<int>* promises = nullptr;
  std::vector<Promise<int>> storage(kRounds);
  std::vector<Future<int>> futures;
  futures.reserve(kRounds);
  for (auto& p : storage) futures.push_back(p.getBareFuture().via(&InlineExecutor::instance()));
  promises = storage.data();

  std::thread producer([&] {
    // Starting the thread can take longer than many rounds, so both sides meet at this flag;
    // otherwise one loop could finish before the other began and nothing would race.
    while (go.load(std::memory_order_acquire) == 0) {
    }
    for (int i = 0; i < kRounds; ++i) promises[i].setValue(i);
  });
  go.store(1, std::memory_order_release);
  for (int i = 0; i < kRounds; ++i) {
    futures[i].setCallback_([&ran, i](KeepAlive&&, Try<int>&& t) {
      EXPECT_EQ(t.value(), i);
      ran.fetch_add(1, std::memory_order_relaxed);
    });
  }
  // InlineExecutor runs a continuation in the call that completes the pair, so after the join both
  // loops are over and the count is final.
  producer.join();
  EXPECT_EQ(ran.load(), kRounds);
}

TEST(FutureRace, ContinuationsHandedToAnotherThreadsExecutor) {
  // A tiny executor whose worker thread runs what it is given.
  struct Worker : Executor {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Func> q;
    bool stop = false;
    // Declared last, so the mutex, the condition variable, the queue and the flag exist before the
    // worker thread touches them.
    std::thread t{[this] {
      std::unique_lock l(m);
      for (;;) {
        cv.wait(l, [&] { return stop || !q.empty(); });
        // The queue is empty here just when stop is set, so tasks added before the destructor
        // still run.
        if (q.empty()) return;
        Func f = std::move(q.front());
        q.pop_front();
        // The task runs unlocked so that it may call add, which takes the same mutex.
        l.unlock();
        f();
        l.lock();
      }
    }};
    void add(Func f) override {
      {
        std::lock_guard g(m);
        q.push_back(std::move(f));
      }
      cv.notify_one();
    }
    ~Worker() override {
      {
        std::lock_guard g(m);
        stop = true;
      }
      cv.notify_one();
      t.join();
    }
  };
  std::atomic<int> done{0};
  {
    Worker w;
    std::vector<Promise<int>> ps(2000);
    std::vector<Future<Unit>> fs;
    for (auto& p : ps)
      fs.push_back(p.getBareFuture().via(&w).thenTryInline(
          [&](KeepAlive&& ka, Try<int>&&) {
            EXPECT_EQ(ka.get(), &w);
            done.fetch_add(1);
          }));
    std::thread producer([&] {
      for (auto& p : ps) p.setValue(1);
    });
    producer.join();
    while (done.load() < 2000) std::this_thread::yield();
  }
  EXPECT_EQ(done.load(), 2000);
}

}  // namespace
}  // namespace drosk
