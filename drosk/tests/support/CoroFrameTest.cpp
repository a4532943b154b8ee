/*
 * Checks a pair of frame hooks, first by calling them directly with sizes from one byte to 1 MiB,
 * then through a coroutine type whose promise sends its frame allocations to them. The promise
 * records each allocation in static counters that the second test resets before use. That test
 * then runs one coroutine to its end and destroys another unstarted, expecting the live count to
 * return to zero both times.
 */
#include "drosk/coro/CoroFrame.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(CoroFrameTest, FramesOfEverySizeAreUsableAndFreed) {
  for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{100}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(drosk_coro_frame_alloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, 0xA5, size);  // every byte belongs to the frame
    EXPECT_EQ(p[size - 1], 0xA5);
    drosk_coro_frame_free(p, size);
  }
  // Freeing null must be harmless even when a nonzero size comes with it.
  drosk_coro_frame_free(nullptr, 8);
}

// A coroutine whose frames are placed through the hooks.
struct Counters {
  static inline int live = 0;
  static inline std::vector<std::size_t> sizes;
};

struct Task {
  struct promise_type {
    static void* operator new(std::size_t size) {
      ++Counters::live;
      Counters::sizes.push_back(size);
      return drosk_coro_frame_alloc(size);
    }
    static void operator delete(void* p, std::size_t size) noexcept {
      --Counters::live;
      // Comparing with the last recorded size works because the test keeps one frame alive at a
      // time.
      EXPECT_EQ(size, Counters::sizes.back());
      drosk_coro_frame_free(p, size);
    }
    int value = 0;
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    // Suspending at the end keeps the frame alive after co_return, so done() and the promise's
    // value can still be read; the Task's destructor then frees it.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(int v) { value = v; }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  // Emptying the source handle leaves a single owner, so the frame is destroyed once.
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Task() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

// The scratch bytes are written one by one through volatile: a compiler may
// otherwise keep only the one byte read after the suspension in the frame.
Task addAcrossASuspension(int a, int b) {
  volatile char scratch[256];
  for (auto& c : scratch) c = static_cast<char>(a);
  co_await std::suspend_always{};
  co_return scratch[255] + b;
}

TEST(CoroFrameTest, CoroutineFramesGoThroughTheHooks) {
  Counters::live = 0;
  Counters::sizes.clear();
  {
    auto task = addAcrossASuspension(3, 4);
    EXPECT_EQ(Counters::live, 1);
    ASSERT_GE(Counters::sizes.back(), 256u);
    // The first resume leaves the initial suspension and stops at the co_await; the second
    // computes 3 + 4 and stops at the final suspension.
    task.handle.resume();
    task.handle.resume();
    ASSERT_TRUE(task.handle.done());
    EXPECT_EQ(task.handle.promise().value, 7);
  }
  EXPECT_EQ(Counters::live, 0);
  {
    auto never = addAcrossASuspension(1, 1);  // destroyed before it ran
  }
  EXPECT_EQ(Counters::live, 0);
}

}  // namespace
