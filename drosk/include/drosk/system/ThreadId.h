// Identity of the calling thread and process, and the per-thread services
// built on it: the operating system's thread id and the process id, both
// cached and refreshed in a forked child; the "dying" mark of a thread in
// teardown; and the number of processors the library may use. (The set of
// worker thread ids an executor publishes is in concurrency/ThreadIdSet.h.)
#pragma once

#include <sys/types.h>

#include <cstdint>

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

}  // namespace drosk
