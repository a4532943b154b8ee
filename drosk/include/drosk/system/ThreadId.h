// Identity of the calling thread and process, and the per-thread services
// built on it: the operating system's thread id and the process id, both
// cached and refreshed in a forked child; the "dying" mark of a thread in
// teardown; the number of processors the library may use; and the set of
// worker thread ids an executor publishes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "drosk/synchronization/SharedMutex.h"

namespace drosk {

// The system-wide id of the calling thread (gettid), cached per thread;
// a forked child's first call asks the system again. Cannot fail.
std::uint64_t getOSThreadID() noexcept;
namespace detail {
std::uint64_t getOSThreadIDSlow() noexcept;
}  // namespace detail

// A number that identifies the calling thread within the process (its
// pthread handle), stable for the thread's life.
std::uint64_t getCurrentThreadID() noexcept;

// The process id, cached; refreshed in a child forked by fork(2) (through
// the at-fork registry). Cannot fail.
pid_t pid_from_cache() noexcept;

namespace detail {
// Whether the calling thread was marked as dying (it runs its teardown).
// The first use creates a process-wide key; failing that throws
// std::system_error "pthread_key_create failed".
bool thread_is_dying();
void thread_is_dying_mark();

// The calling thread's slot for the executors' blocking guards.
void*& executorBlockingListSlot() noexcept;
}  // namespace detail

// The number of processors to use: the standard library's hardware
// concurrency, capped by the environment variable DROSK_CPU_COUNT_LIMIT
// when it holds a positive 32-bit number (surrounding blanks allowed);
// any other value of the variable is ignored.
unsigned available_concurrency();

// What collectThreadIds hands out: while the keep-alive lives, no listed
// thread can finish leaving the set.
class ThreadIdCollection {
 public:
  std::vector<pid_t> threadIds;
  // Releases the hold early; the destructor does it otherwise.
  void release() noexcept { keepAlive_.reset(); }

 private:
  friend class ThreadIdSetProvider;
  std::unique_ptr<std::shared_lock<SharedMutex>> keepAlive_;
};

// The worker threads of one executor, by OS thread id. Thread-safe.
class ThreadIdSetProvider {
 public:
  void addTid(pid_t tid);
  // Removes tid, then waits until no collection handed out before is still
  // held, so a thread leaving the pool is no longer being inspected.
  void removeTid(pid_t tid);
  ThreadIdCollection collectThreadIds();

 private:
  SharedMutex setMutex_;
  SharedMutex threadExitGuard_;
  std::unordered_set<pid_t> ids_;
};

}  // namespace drosk
