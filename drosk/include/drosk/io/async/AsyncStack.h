// Bookkeeping that lets a debugger or a stack-trace tool walk async stacks:
// chains of coroutine frames that are not on the machine stack. Each thread
// has a current root; a root links to the machine frame that resumed a
// coroutine and to the innermost async frame running under it, and roots
// of nested resumptions are chained. Suspended leaf frames are marked with
// a process-wide cookie, and a registry of such frames can be swept.
// Debuggers find the registry and the cookie through the exported names
// __drosk_suspended_leaf_registry and __drosk_suspended_leaf_marker.
#pragma once

#include <coroutine>

namespace drosk {

struct AsyncStackRoot;

struct AsyncStackFrame {
  struct MakeDetachedRootFrame {};

  AsyncStackFrame() = default;
  explicit AsyncStackFrame(MakeDetachedRootFrame) noexcept;

  AsyncStackFrame* parentFrame = nullptr;
  void* instructionPointer = nullptr;
  // The running root, or the suspended-leaf cookie when marked.
  AsyncStackRoot* stackRoot = nullptr;
};

struct AsyncStackRoot {
  AsyncStackFrame* topFrame = nullptr;
  AsyncStackRoot* nextRoot = nullptr;
  void* stackFramePointer = nullptr;
  void* returnAddress = nullptr;
};

AsyncStackRoot* getCurrentAsyncStackRoot() noexcept;
AsyncStackRoot* tryGetCurrentAsyncStackRoot() noexcept;
// Installs root as the calling thread's current one; returns the previous.
AsyncStackRoot* exchangeCurrentAsyncStackRoot(AsyncStackRoot* root) noexcept;

// The code address that detached root frames stand for.
void detached_task() noexcept;
AsyncStackFrame& getDetachedRootAsyncStackFrame() noexcept;

// Resumes h under a new root on this call's machine frame, with frame as
// its top, and restores the previous root afterwards.
void resumeCoroutineWithNewAsyncStackRoot(std::coroutine_handle<> h, AsyncStackFrame& frame) noexcept;

void activateSuspendedLeaf(AsyncStackFrame& frame) noexcept;
bool isSuspendedLeafActive(const AsyncStackFrame& frame) noexcept;
void deactivateSuspendedLeaf(AsyncStackFrame& frame) noexcept;

// Calls f for every registered suspended leaf frame.
void sweepSuspendedLeafFrames(void (*f)(AsyncStackFrame*, void*), void* arg);

namespace detail {
// A root on the caller's stack with no top frame, current for its lifetime.
class ScopedAsyncStackRoot {
 public:
  ScopedAsyncStackRoot(void* framePointer = __builtin_frame_address(0),
                       void* returnAddress = __builtin_return_address(0)) noexcept;
  ~ScopedAsyncStackRoot();
  ScopedAsyncStackRoot(const ScopedAsyncStackRoot&) = delete;
  ScopedAsyncStackRoot& operator=(const ScopedAsyncStackRoot&) = delete;
  AsyncStackRoot& root() noexcept { return root_; }

 private:
  AsyncStackRoot root_;
};
}  // namespace detail

}  // namespace drosk
