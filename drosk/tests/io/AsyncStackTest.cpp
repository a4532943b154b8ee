// Async stack roots: nesting per thread, resumption under a new root, and
// the suspended-leaf marks.
#include "drosk/io/async/AsyncStack.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <thread>

// Declared by hand with C linkage, so the name must match the definition exactly. The leaf test
// compares a frame's stackRoot with this pointer's value.
extern "C" const void* __drosk_suspended_leaf_marker;

namespace drosk {
namespace {

// Starts suspended, so the coroutine body runs only once the handle is resumed. It also suspends
// at the end, which keeps the frame alive until destroy() is called. Task has no destructor, so
// its user must destroy the handle exactly once.
struct Task {
  struct promise_type {
    Task get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
  std::coroutine_handle<promise_type> handle;
};

Task observeRoot(AsyncStackRoot** seen) {
  *seen = getCurrentAsyncStackRoot();
  co_return;
}

TEST(AsyncStack, RootsNestAndResumptionInstallsOne) {
  EXPECT_EQ(getCurrentAsyncStackRoot(), nullptr);
  {
    detail::ScopedAsyncStackRoot outer;
    EXPECT_EQ(getCurrentAsyncStackRoot(), &outer.root());
    {
      detail::ScopedAsyncStackRoot inner;
      EXPECT_EQ(inner.root().nextRoot, &outer.root());
      AsyncStackRoot* other = nullptr;
      std::thread([&] { other = getCurrentAsyncStackRoot(); }).join();
      EXPECT_EQ(other, nullptr);  // per thread
    }
    AsyncStackRoot* seen = nullptr;
    Task task = observeRoot(&seen);
    AsyncStackFrame frame;
    // The body runs to its final suspend inside this call and stores the root it saw. That pointer
    // is later compared by address and not dereferenced.
    resumeCoroutineWithNewAsyncStackRoot(task.handle, frame);
    task.handle.destroy();
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen, &outer.root());
    EXPECT_EQ(getCurrentAsyncStackRoot(), &outer.root());
  }
  EXPECT_EQ(getCurrentAsyncStackRoot(), nullptr);
}

TEST(AsyncStack, SuspendedLeavesAndDetachedFrames) {
  AsyncStackFrame frame;
  activateSuspendedLeaf(frame);
  EXPECT_TRUE(isSuspendedLeafActive(frame));
  EXPECT_EQ(static_cast<const void*>(frame.stackRoot), __drosk_suspended_leaf_marker);
  deactivateSuspendedLeaf(frame);
  EXPECT_FALSE(isSuspendedLeafActive(frame));
  EXPECT_EQ(getDetachedRootAsyncStackFrame().instructionPointer, reinterpret_cast<void*>(&detached_task));
  EXPECT_EQ(&getDetachedRootAsyncStackFrame(), &getDetachedRootAsyncStackFrame());
  int found = 0;
  // The leaf was deactivated above, so the sweep must not call back for it. The count travels
  // through the void pointer.
  sweepSuspendedLeafFrames([](AsyncStackFrame*, void* n) { ++*static_cast<int*>(n); }, &found);
  EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace drosk
