// The worker pool: jobs offered without waiting, room by queue size and by
// free threads, resizing, and freeing that runs what is queued; a stress of
// several submitters over 1 to 8 workers with resizes under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "brisk/brisk_threads.h"

namespace {

using namespace brisk;

// A job that holds its thread until opened.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  static void hold(void* self) {
    auto* g = static_cast<Gate*>(self);
    ++g->entered;
    std::unique_lock lock(g->m);
    g->cv.wait(lock, [g] { return g->open; });
  }
};

void count(void* counter) { ++*static_cast<std::atomic<int>*>(counter); }

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

const AllocatorHooks kDefault{nullptr, nullptr, nullptr};

TEST(ThreadPool, CreationAndSize) {
  EXPECT_EQ(BRISK_createThreadPool(0), nullptr);
  EXPECT_EQ(WORKERS_sizeof(nullptr), 0u);
  EXPECT_EQ(WORKERS_resize(nullptr, 2), 1);
  ThreadPool* pool = WORKERS_create_advanced(3, 5, kDefault);
  ASSERT_NE(pool, nullptr);
  EXPECT_GT(WORKERS_sizeof(pool), 6 * 2 * sizeof(void*));
  WORKERS_free(pool);
  WORKERS_free(nullptr);
}

TEST(ThreadPool, WithoutAQueueAJobNeedsAFreeThread) {
  ThreadPool* pool = BRISK_createThreadPool(2);
  ASSERT_NE(pool, nullptr);
  Gate gate;
  ASSERT_EQ(WORKERS_tryAdd(pool, Gate::hold, &gate), 1);
  // The first job may not have been taken yet: until it is, there is no room.
  ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));
  ASSERT_EQ(WORKERS_tryAdd(pool, Gate::hold, &gate), 1);
  ASSERT_TRUE(eventually([&] { return gate.entered == 2; }));
  std::atomic<int> ran{0};
  EXPECT_EQ(WORKERS_tryAdd(pool, count, &ran), 0);  // both threads busy: nothing stored
  gate.release();
  EXPECT_TRUE(eventually([&] { return WORKERS_tryAdd(pool, count, &ran) == 1; }));
  WORKERS_free(pool);
  EXPECT_EQ(ran, 1);
}

TEST(ThreadPool, ResizeLimitsAndGrows) {
  ThreadPool* pool = WORKERS_create_advanced(4, 8, kDefault);
  ASSERT_NE(pool, nullptr);
  const std::size_t size4 = WORKERS_sizeof(pool);
  EXPECT_EQ(WORKERS_resize(pool, 0), 1);
  EXPECT_EQ(WORKERS_resize(pool, 2), 0);
  EXPECT_EQ(WORKERS_sizeof(pool), size4);  // the threads stay
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_EQ(WORKERS_tryAdd(pool, Gate::hold, &gate), 1);
  ASSERT_EQ(WORKERS_tryAdd(pool, Gate::hold, &gate), 1);
  ASSERT_TRUE(eventually([&] { return gate.entered == 2; }));
  ASSERT_EQ(WORKERS_tryAdd(pool, count, &ran), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 0) << "a third job ran while the limit was two";
  EXPECT_EQ(WORKERS_resize(pool, 4), 0);  // back within the threads there are
  EXPECT_TRUE(eventually([&] { return ran == 1; }));
  EXPECT_EQ(WORKERS_resize(pool, 6), 0);  // grows
  EXPECT_GT(WORKERS_sizeof(pool), size4);
  gate.release();
  WORKERS_free(pool);
}

TEST(ThreadPool, FreeRunsQueuedJobsAndRefusesNewOnes) {
  ThreadPool* pool = WORKERS_create_advanced(1, 64, kDefault);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> ran{0};
  std::atomic<int> stored{0};
  std::atomic<bool> refused{false};
  struct Offer {
    ThreadPool* pool;
    std::atomic<int>* ran;
    std::atomic<int>* stored;
    std::atomic<bool>* refused;
    Gate gate;
  } offer{pool, &ran, &stored, &refused, {}};
  // A running job keeps offering jobs while the pool is being freed: each
  // offer is either stored (and then runs) or refused.
  auto offering = [](void* self) {
    auto* o = static_cast<Offer*>(self);
    Gate::hold(&o->gate);
    for (int i = 0; i < 100000 && !*o->refused; ++i) {
      if (WORKERS_tryAdd(o->pool, count, o->ran) == 1) {
        ++*o->stored;
      } else {
        *o->refused = true;
      }
      std::this_thread::yield();
    }
  };
  ASSERT_EQ(WORKERS_tryAdd(pool, offering, &offer), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WORKERS_tryAdd(pool, count, &ran), 1);
  offer.gate.release();
  WORKERS_free(pool);
  EXPECT_TRUE(refused);
  EXPECT_EQ(ran, stored + 3);
}

TEST(ThreadPool, StressOfSubmittersAndResizes) {
  std::mt19937 rng(17);
  for (int round = 0; round < 6; ++round) {
    const std::size_t workers = 1 + rng() % 8;
    ThreadPool* pool = WORKERS_create_advanced(workers, rng() % 4, kDefault);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> ran{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> submitters;
    constexpr int kJobs = 400;
    for (int s = 0; s < 3; ++s) {
      submitters.emplace_back([&] {
        for (int j = 0; j < kJobs; ++j) {
          while (WORKERS_tryAdd(pool, count, &ran) == 0) std::this_thread::yield();
        }
      });
    }
    std::thread resizer([&, seed = rng()] {
      std::mt19937 r(seed);
      while (!done) {
        WORKERS_resize(pool, 1 + r() % 8);
        std::this_thread::yield();
      }
    });
    for (auto& t : submitters) t.join();
    done = true;
    resizer.join();
    WORKERS_free(pool);
    EXPECT_EQ(ran, 3 * kJobs);
  }
}

}  // namespace
