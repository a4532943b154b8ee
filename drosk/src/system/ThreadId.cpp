/*
 * Supplies thread and process ids, a mark for threads that are ending, and a CPU count that the
 * environment can lower. The kernel thread id and the pid are cached, and fork handlers keep those
 * caches right in a child process.
 */
#include "drosk/system/ThreadId.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "drosk/Conv.h"
#include "drosk/SystemError.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

namespace {

// Raised in every forked child, so each thread's cached id goes stale.
std::atomic<std::uint64_t> gThreadIdEpoch{1};

// Epoch 0 never matches the global one, which starts at 1, so a thread's first lookup fetches the
// id.
struct ThreadIdCache {
  std::uint64_t epoch = 0;
  std::uint64_t tid = 0;
};
thread_local ThreadIdCache tThreadIdCache;

struct ThreadIdForkHandler {
  ThreadIdForkHandler() {
    ForkHooks::registerHandler(
        this, [] { return true; }, nullptr,
        [] { gThreadIdEpoch.fetch_add(1, std::memory_order_relaxed); });
  }
  ~ThreadIdForkHandler() { ForkHooks::unregisterHandler(this); }
};
const ThreadIdForkHandler gThreadIdForkHandler;

struct PidCache {
  std::atomic<int> state{0};  // 0 not cached, 1 being cached, 2 cached
  std::atomic<pid_t> pid{0};

  pid_t init() noexcept {
    const pid_t now = getpid();
    int expected = 0;
    // One thread registers the handler; the others return their own getpid result meanwhile. If
    // registration throws, state stays 1, so later calls keep asking the system.
    if (!state.compare_exchange_strong(expected, 1, std::memory_order_relaxed)) return now;
    try {
      ForkHooks::registerHandler(
          this, [] { return true; }, nullptr,
          [this] { pid.store(getpid(), std::memory_order_relaxed); });
    } catch (...) {
      // Without the handler a cached pid would go stale in a child: stay
      // uncached.
      return now;
    }
    pid.store(now, std::memory_order_relaxed);
    // Published after the pid, so a reader that sees 2 with acquire also sees the pid.
    state.store(2, std::memory_order_release);
    return now;
  }
};
PidCache gPidCache;

}  // namespace

namespace detail {
std::uint64_t getOSThreadIDSlow() noexcept { return static_cast<std::uint64_t>(gettid()); }
}  // namespace detail

std::uint64_t getOSThreadID() noexcept {
  const std::uint64_t epoch = gThreadIdEpoch.load(std::memory_order_relaxed);
  auto& cache = tThreadIdCache;
  if (cache.epoch != epoch) {
    cache.tid = detail::getOSThreadIDSlow();
    cache.epoch = epoch;
  }
  return cache.tid;
}

// The pthread handle, a different value from the kernel id of getOSThreadID.
std::uint64_t getCurrentThreadID() noexcept {
  return static_cast<std::uint64_t>(pthread_self());
}

pid_t pid_from_cache() noexcept {
  if (gPidCache.state.load(std::memory_order_acquire) == 2)
    return gPidCache.pid.load(std::memory_order_relaxed);
  return gPidCache.init();
}

namespace detail {

namespace {
pthread_key_t dyingKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    // Without a destructor, thread exit does not clear the mark, so destructors that run late can
    // still see it.
    if (int err = pthread_key_create(&k, nullptr))
      throwSystemErrorExplicit(err, "pthread_key_create failed");
    return k;
  }();
  return key;
}
DROSK_MAKE_AT_LOAD(dyingKey());
}  // namespace

bool thread_is_dying() { return pthread_getspecific(dyingKey()) != nullptr; }

namespace {
// What a dying thread's slot holds: any address that is not null.
constinit const char kDyingMark = 1;
}  // namespace

void thread_is_dying_mark() {
  if (!thread_is_dying()) pthread_setspecific(dyingKey(), &kDyingMark);
}

void*& executorBlockingListSlot() noexcept {
  thread_local void* slot = nullptr;
  return slot;
}

}  // namespace detail

// The variable can only lower the count: with 8 CPUs, 4 gives 4 and 16 gives 8. Zero, text that
// does not parse and trailing characters other than space are ignored.
unsigned available_concurrency() {
  const unsigned n = std::thread::hardware_concurrency();
  const char* env = std::getenv("DROSK_CPU_COUNT_LIMIT");
  if (!env) return n;
  StringPiece text(env);
  auto limit = detail::text_to_integral<std::uint32_t>(&text);
  if (!limit || !detail::TrailingSpaceOnly(text) || *limit == 0) return n;
  return std::min(n, static_cast<unsigned>(*limit));
}

}  // namespace drosk
