// A fixed set of worker threads taking jobs from a ring under one mutex.
// One ring slot stays unused so that a full ring differs from an empty one.
//
// A pool belongs to the process that made it (its fork generation). A
// forked child has none of its threads, and a thread it lacks may hold
// the pool's lock: the child's first use of the pool makes it the child's
// own, once, before anything else. Its lock and wake-up are made anew over
// the old ones, the jobs queued or running in the parent are dropped (they
// never run in the child; their owners learn it, see parallel.cpp), and as
// many threads as the pool had are started.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "brisk/brisk_threads.h"
#include "threads/fork_generation.h"

namespace brisk {

struct QueuedJob {
  void (*function)(void*);
  void* opaque;
};

struct ThreadPool {
  AllocatorHooks hooks;
  std::thread* threads;
  std::size_t thread_capacity;
  std::size_t thread_limit;
  QueuedJob* queue;
  std::size_t queue_head;
  std::size_t queue_tail;
  std::size_t queue_slots;
  std::size_t busy_threads;
  bool queue_empty;
  std::mutex mutex;
  std::condition_variable pop_cond;
  bool shutdown;
  // The fork generation it belongs to; with kClaiming set while a thread
  // of that generation makes it its own.
  std::atomic<std::uint64_t> generation;
};

namespace {

constexpr std::uint64_t kClaiming = std::uint64_t{1} << 63;

std::atomic<std::uint64_t> g_fork_generation{1};

void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Once, before the first pool exists; false when the handler could not be
// installed.
bool fork_counted() {
  static const bool installed = pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;
  return installed;
}
// Made at load, before any thread exists.
[[maybe_unused]] const bool k_fork_counted_at_load = (fork_counted(), true);

void* pool_alloc(const AllocatorHooks& hooks, std::size_t size) {
  void* p = hooks.allocate != nullptr ? hooks.allocate(hooks.opaque, size) : std::malloc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void pool_free(const AllocatorHooks& hooks, void* p) {
  if (p == nullptr) return;
  if (hooks.free != nullptr) {
    hooks.free(hooks.opaque, p);
  } else {
    std::free(p);
  }
}

// Handles live in raw memory from the hooks, each constructed in place; a
// handle that was joined, moved from or never started holds no thread, so
// the memory is released without running destructors.
std::thread* alloc_handles(const AllocatorHooks& hooks, std::size_t n) {
  auto* handles = static_cast<std::thread*>(pool_alloc(hooks, n * sizeof(std::thread)));
  if (handles != nullptr) {
    for (std::size_t i = 0; i < n; ++i) new (&handles[i]) std::thread();
  }
  return handles;
}

void worker_loop(ThreadPool* pool) {
  while (true) {
    QueuedJob job;
    {
      std::unique_lock lock(pool->mutex);
      while (pool->queue_empty || pool->busy_threads >= pool->thread_limit) {
        if (pool->shutdown) return;
        pool->pop_cond.wait(lock);
      }
      job = pool->queue[pool->queue_head];
      pool->queue_head = (pool->queue_head + 1) % pool->queue_slots;
      ++pool->busy_threads;
      pool->queue_empty = pool->queue_head == pool->queue_tail;
    }
    job.function(job.opaque);
    {
      std::lock_guard lock(pool->mutex);
      --pool->busy_threads;
    }
    // A finished job may free a slot that an idle thread was held back by.
    pool->pop_cond.notify_one();
  }
}

// Starts threads for handles [from, to); the number started. A thread
// that cannot be started (no system resources, or no memory for its start
// state) ends the run: callers report it as an allocation failure, and
// nothing is thrown through the library's functions.
std::size_t start_threads(ThreadPool* pool, std::thread* handles, std::size_t from, std::size_t to) {
  std::size_t i = from;
  try {
    for (; i < to; ++i) handles[i] = std::thread(worker_loop, pool);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return i;
}

// Makes a pool of an earlier process (this one's parent or further up)
// this process's own. One thread does it; another using the pool at the
// same time waits for it. A claim left half-done by a thread of an
// earlier process is taken over. The queue starts empty; when the pool's
// lock was held at the fork (by a thread this process lacks), the array of
// thread handles may be half-replaced by a resize and is not written into:
// it is left to the process and a new one takes its place.
void own_in_this_process(ThreadPool* pool) {
  const std::uint64_t now = detail::fork_generation();
  std::uint64_t seen = pool->generation.load(std::memory_order_acquire);
  for (;;) {
    if (seen == now) return;
    if (seen == (now | kClaiming)) {
      std::this_thread::yield();
      seen = pool->generation.load(std::memory_order_acquire);
      continue;
    }
    if (pool->generation.compare_exchange_weak(seen, now | kClaiming, std::memory_order_acq_rel)) break;
  }
  // Every change under the lock ends before its release: a lock free at
  // the fork guards whole data.
  const bool whole = pool->mutex.try_lock();
  if (whole) pool->mutex.unlock();
  new (&pool->mutex) std::mutex();
  new (&pool->pop_cond) std::condition_variable();
  pool->queue_head = pool->queue_tail = 0;
  pool->queue_empty = true;
  pool->busy_threads = 0;
  if (whole) {
    // The handles of the lost threads are dropped, not joined or detached.
    for (std::size_t i = 0; i < pool->thread_capacity; ++i) new (&pool->threads[i]) std::thread();
  } else {
    pool->threads = pool->thread_capacity != 0 ? alloc_handles(pool->hooks, pool->thread_capacity) : nullptr;
    if (pool->threads == nullptr) pool->thread_capacity = 0;
  }
  const std::size_t started = pool->shutdown ? 0 : start_threads(pool, pool->threads, 0, pool->thread_capacity);
  {
    std::lock_guard lock(pool->mutex);
    pool->thread_capacity = started;
    pool->thread_limit = std::min(pool->thread_limit, started);
  }
  pool->generation.store(now, std::memory_order_release);
}

bool is_full(const ThreadPool* pool) {
  if (pool->queue_slots == 1) return pool->busy_threads >= pool->thread_limit || !pool->queue_empty;
  return (pool->queue_tail + 1) % pool->queue_slots == pool->queue_head;
}

}  // namespace

ThreadPool* WORKERS_create_advanced(std::size_t threads, std::size_t queue_size, AllocatorHooks hooks) {
  if (threads == 0) return nullptr;
  if ((hooks.allocate == nullptr) != (hooks.free == nullptr)) return nullptr;
  if (!fork_counted()) return nullptr;
  void* memory = pool_alloc(hooks, sizeof(ThreadPool));
  if (memory == nullptr) return nullptr;
  auto* pool = new (memory) ThreadPool{};
  pool->hooks = hooks;
  pool->generation.store(detail::fork_generation(), std::memory_order_relaxed);
  pool->queue_slots = queue_size + 1;
  pool->queue = static_cast<QueuedJob*>(pool_alloc(hooks, pool->queue_slots * sizeof(QueuedJob)));
  pool->queue_empty = true;
  pool->threads = alloc_handles(hooks, threads);
  if (pool->queue == nullptr || pool->threads == nullptr) {
    // No thread runs yet; the handle array may be the missing piece.
    pool->thread_capacity = 0;
    WORKERS_free(pool);
    return nullptr;
  }
  pool->thread_limit = threads;
  const std::size_t started = start_threads(pool, pool->threads, 0, threads);
  if (started != threads) {
    {
      std::lock_guard lock(pool->mutex);
      pool->thread_capacity = started;
    }
    WORKERS_free(pool);
    return nullptr;
  }
  {
    std::lock_guard lock(pool->mutex);
    pool->thread_capacity = threads;
  }
  return pool;
}

ThreadPool* BRISK_createThreadPool(std::size_t threads) {
  return WORKERS_create_advanced(threads, 0, AllocatorHooks{nullptr, nullptr, nullptr});
}

int WORKERS_tryAdd(ThreadPool* pool, void (*function)(void*), void* opaque) {
  if (pool == nullptr) return 0;
  own_in_this_process(pool);
  {
    std::lock_guard lock(pool->mutex);
    // A pool being freed stores nothing, and says so: the job's owner must
    // not wait for a job that will never run.
    if (pool->shutdown || is_full(pool)) return 0;
    pool->queue[pool->queue_tail] = {function, opaque};
    pool->queue_tail = (pool->queue_tail + 1) % pool->queue_slots;
    pool->queue_empty = false;
  }
  pool->pop_cond.notify_one();
  return 1;
}

int WORKERS_resize(ThreadPool* pool, std::size_t threads) {
  if (pool == nullptr) return 1;
  own_in_this_process(pool);
  int result = 0;
  {
    std::lock_guard lock(pool->mutex);
    if (threads <= pool->thread_capacity) {
      if (threads == 0) {
        result = 1;
      } else {
        pool->thread_limit = threads;
      }
    } else {
      std::thread* grown = alloc_handles(pool->hooks, threads);
      if (grown == nullptr) {
        result = 1;
      } else {
        for (std::size_t i = 0; i < pool->thread_capacity; ++i) grown[i] = std::move(pool->threads[i]);
        pool_free(pool->hooks, pool->threads);
        pool->threads = grown;
        // New threads block on the mutex held here until the resize ends.
        const std::size_t started = start_threads(pool, grown, pool->thread_capacity, threads);
        pool->thread_capacity = started;
        if (started == threads) {
          pool->thread_limit = threads;
        } else {
          result = 1;
        }
      }
    }
  }
  pool->pop_cond.notify_all();
  return result;
}

std::size_t WORKERS_sizeof(const ThreadPool* pool) {
  if (pool == nullptr) return 0;
  return sizeof(ThreadPool) + pool->queue_slots * sizeof(QueuedJob) + pool->thread_capacity * sizeof(std::thread);
}

void WORKERS_free(ThreadPool* pool) {
  if (pool == nullptr) return;
  own_in_this_process(pool);
  std::size_t capacity = 0;
  {
    std::lock_guard lock(pool->mutex);
    pool->shutdown = true;
    capacity = pool->thread_capacity;
  }
  pool->pop_cond.notify_all();
  if (pool->threads != nullptr) {
    for (std::size_t i = 0; i < capacity; ++i) {
      if (pool->threads[i].joinable()) pool->threads[i].join();
    }
  }
  const AllocatorHooks hooks = pool->hooks;
  pool_free(hooks, pool->queue);
  pool_free(hooks, pool->threads);
  pool->~ThreadPool();
  pool_free(hooks, pool);
}

void BRISK_freeThreadPool(ThreadPool* pool) { WORKERS_free(pool); }

namespace detail {

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

std::size_t pool_threads_here(ThreadPool* pool) {
  own_in_this_process(pool);
  std::lock_guard lock(pool->mutex);
  return pool->thread_limit;
}

}  // namespace detail

}  // namespace brisk
