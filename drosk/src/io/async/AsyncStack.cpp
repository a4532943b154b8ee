/*
 * Tracks, per thread, a linked list of AsyncStackRoots that ties normal stack frames to the
 * coroutine frames running on them. Resuming a coroutine pushes a root and pops it on return, with
 * currentRoot as the list's head. Suspended leaves carry a marker address in stackRoot instead of
 * a real root, and the marker and registry are exported as C symbols.
 */
#include "drosk/io/async/AsyncStack.h"

#include <mutex>
#include <shared_mutex>

#include "drosk/synchronization/SharedMutex.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include <unordered_set>
#include "drosk/system/MakeAtLoad.h"

namespace {
struct SuspendedLeafTag {};
const SuspendedLeafTag suspendedLeafTag{};

struct SuspendedLeafRegistry {
  SuspendedLeafRegistry() { frames.max_load_factor(1.0f); }
  std::unordered_set<drosk::AsyncStackFrame*> frames;
  drosk::ShortForkAwareSharedMutex mutex;  // held over one change or lookup; a fork takes it
};
}  // namespace

// Looked up by name from a debugger.
extern "C" {
[[gnu::used]] void* __drosk_suspended_leaf_registry = nullptr;
[[gnu::used]] const void* __drosk_suspended_leaf_marker = &suspendedLeafTag;
}

namespace drosk {

namespace {
thread_local AsyncStackRoot* currentRoot = nullptr;

// The marker's address serves only as a distinct value to compare with; there is no AsyncStackRoot
// behind it, so it must not be dereferenced.
AsyncStackRoot* cookie() noexcept {
  return const_cast<AsyncStackRoot*>(static_cast<const AsyncStackRoot*>(__drosk_suspended_leaf_marker));
}

SuspendedLeafRegistry& registry() {
  static std::once_flag once;
  static SuspendedLeafRegistry* r = nullptr;
  std::call_once(once, [] {
    // Never deleted, so the exported pointer stays valid through static destruction.
    r = new SuspendedLeafRegistry;
    __drosk_suspended_leaf_registry = r;
  });
  return *r;
}
}  // namespace

AsyncStackFrame::AsyncStackFrame(MakeDetachedRootFrame) noexcept
    : instructionPointer(reinterpret_cast<void*>(&detached_task)) {}

AsyncStackRoot* getCurrentAsyncStackRoot() noexcept { return currentRoot; }
AsyncStackRoot* tryGetCurrentAsyncStackRoot() noexcept { return currentRoot; }

AsyncStackRoot* exchangeCurrentAsyncStackRoot(AsyncStackRoot* root) noexcept {
  AsyncStackRoot* previous = currentRoot;
  currentRoot = root;
  return previous;
}

// Exists for its address, which marks the detached root frame; noinline and the empty asm keep it
// a real function.
[[gnu::noinline]] void detached_task() noexcept { asm volatile(""); }

AsyncStackFrame& getDetachedRootAsyncStackFrame() noexcept {
  static AsyncStackFrame frame{AsyncStackFrame::MakeDetachedRootFrame{}};
  return frame;
}
DROSK_MAKE_AT_LOAD(getDetachedRootAsyncStackFrame());

// Must not be inlined, or the frame and return addresses taken below would be those of a caller.
[[gnu::noinline]] void resumeCoroutineWithNewAsyncStackRoot(std::coroutine_handle<> h,
                                                           AsyncStackFrame& frame) noexcept {
  AsyncStackRoot root;
  root.stackFramePointer = __builtin_frame_address(0);
  root.returnAddress = __builtin_return_address(0);
  root.nextRoot = exchangeCurrentAsyncStackRoot(&root);
  root.topFrame = &frame;
  frame.stackRoot = &root;
  h.resume();
  // The coroutine may have destroyed its frame by now, so only the local root is read.
  exchangeCurrentAsyncStackRoot(root.nextRoot);
}

void activateSuspendedLeaf(AsyncStackFrame& frame) noexcept { frame.stackRoot = cookie(); }
bool isSuspendedLeafActive(const AsyncStackFrame& frame) noexcept { return frame.stackRoot == cookie(); }
void deactivateSuspendedLeaf(AsyncStackFrame& frame) noexcept { frame.stackRoot = nullptr; }

void sweepSuspendedLeafFrames(void (*f)(AsyncStackFrame*, void*), void* arg) {
  SuspendedLeafRegistry& r = registry();
  std::shared_lock lock(r.mutex);
  // f runs with the lock held shared, so it must not take it exclusively.
  for (AsyncStackFrame* frame : r.frames) f(frame, arg);
}

namespace detail {
ScopedAsyncStackRoot::ScopedAsyncStackRoot(void* framePointer, void* returnAddress) noexcept {
  root_.stackFramePointer = framePointer;
  root_.returnAddress = returnAddress;
  root_.nextRoot = exchangeCurrentAsyncStackRoot(&root_);
}
// Restores the root saved at construction, so scopes must end in reverse order on the thread that
// opened them.
ScopedAsyncStackRoot::~ScopedAsyncStackRoot() { exchangeCurrentAsyncStackRoot(root_.nextRoot); }
}  // namespace detail

}  // namespace drosk
