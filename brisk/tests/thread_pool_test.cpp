// The worker pool: jobs offered without waiting, room by queue size and by
// free threads, resizing, and freeing that runs what is queued; a stress of
// several submitters over 1 to 8 workers with resizes under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "brisk/brisk_threads.h"
#include "sanitizers.h"

namespace {

// The n-th operator new of the thread that set it fails from then on (-1:
// none does). A worker thread's start state comes from operator new, which
// no allocator hook reaches.
thread_local long g_news_before_failure = -1;

}  // namespace

// Not under a sanitizer, whose runtime defines operator new itself.
#ifndef BRISK_TEST_SANITIZED
void* operator new(std::size_t size) {
  if (g_news_before_failure >= 0 && g_news_before_failure-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ sees these inlined into the standard allocator and takes the free of
// what this operator new got from malloc for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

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

// A thread that cannot get the memory for its start is a failure that the
// pool reports: creation gives null, a resize 1 and keeps the threads it
// has, and the compressor answers memory_allocation; nothing is thrown.
TEST(ThreadPool, AThreadWithoutMemoryToStartIsReportedNotThrown) {
#ifdef BRISK_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's runtime owns operator new";
#endif
  for (long n = 0; n < 3; ++n) {
    g_news_before_failure = n;
    ThreadPool* pool = WORKERS_create_advanced(3, 0, kDefault);
    g_news_before_failure = -1;
    EXPECT_EQ(pool, nullptr) << "thread " << n;
    WORKERS_free(pool);
  }

  ThreadPool* pool = WORKERS_create_advanced(1, 4, kDefault);
  ASSERT_NE(pool, nullptr);
  g_news_before_failure = 1;
  EXPECT_EQ(WORKERS_resize(pool, 4), 1);
  g_news_before_failure = -1;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(WORKERS_tryAdd(pool, count, &ran), 1);
  EXPECT_TRUE(eventually([&] { return ran == 4; }));
  EXPECT_EQ(WORKERS_resize(pool, 3), 0) << "the two threads started are kept";
  WORKERS_free(pool);

  std::vector<std::uint8_t> src(700000);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  std::vector<std::uint8_t> frame(BRISK_compressBound(src.size()));
  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_NE(z, nullptr);
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, BRISK_cParameter::nb_workers, 2)));
  g_news_before_failure = 1;
  const std::size_t failed = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
  g_news_before_failure = -1;
  EXPECT_EQ(BRISK_getErrorCode(failed), ErrorCode::memory_allocation);
  const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  BRISK_freeCompressor(z);
  std::vector<std::uint8_t> out(src.size());
  EXPECT_EQ(BRISK_decompress(out.data(), out.size(), frame.data(), n), src.size());
  EXPECT_TRUE(out == src);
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
