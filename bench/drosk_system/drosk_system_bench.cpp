// drosk's futex, spin lock, queue and core allocator against the standard
// library, raw futex(2), pthreads and glibc malloc, in one run. Benchmarks
// are named "<case>__<implementation>"; at the end each peer's time is
// printed relative to drosk's (above 1: drosk is faster).
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "drosk/concurrency/UnboundedQueue.h"
#include "drosk/memory/CoreAllocator.h"
#include "drosk/synchronization/Futex.h"
#include "drosk/synchronization/SpinLock.h"
#include "drosk/system/CacheLocality.h"
#include <benchmark/benchmark.h>

#include "../peer_ratios.h"

#include <map>
#include <string>
#include <vector>

namespace {

// For FUTEX_WAIT val is the value the word must still hold for the thread to sleep; for FUTEX_WAKE
// it is the number of waiters to wake. The null timeout means a wait without limit, and the
// private flag restricts the futex to threads of this process.
long rawFutex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, val,
                 nullptr, nullptr, 0);
}

// ---- a wake with no waiter
void FutexWake__drosk(benchmark::State& state) {
  drosk::Futex word{0};
  for (auto _ : state) benchmark::DoNotOptimize(drosk::detail::futexWake(&word, 1));
}
void FutexWake__notify_one(benchmark::State& state) {
  std::atomic<std::uint32_t> word{0};
  for (auto _ : state) word.notify_one();
}
void FutexWake__raw_futex(benchmark::State& state) {
  std::atomic<std::uint32_t> word{0};
  for (auto _ : state) benchmark::DoNotOptimize(rawFutex(&word, FUTEX_WAKE, 1));
}

// ---- ping-pong: one round trip between two threads per iteration
template <class Wait, class Wake>
void pingPong(benchmark::State& state, Wait wait, Wake wake) {
  // The word says whose move it is: 1 is the partner's, 0 hands the turn back, and 2 is used once,
  // at shutdown, to change the value without starting a round.
  std::atomic<std::uint32_t> turn{0};
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      std::uint32_t t;
      // The value just read is passed to wait, which does not sleep if the word has changed since.
      // A wake between the load and the wait is therefore not lost, and the loop absorbs wakes
      // without a change.
      while ((t = turn.load()) != 1) {
        if (stop.load()) return;
        wait(turn, t);
      }
      turn.store(0);
      wake(turn);
    }
  });
  for (auto _ : state) {
    // One iteration takes the word from 0 to 1 here and back to 0 in the partner, with a wake in
    // each direction.
    turn.store(1);
    wake(turn);
    std::uint32_t t;
    while ((t = turn.load()) != 0) wait(turn, t);
  }
  // stop must be set before turn changes: a partner that reads 2 is then sure to see stop. One
  // that read 0 and is about to sleep finds the word changed and returns to the loop.
  stop.store(true);
  turn.store(2);
  wake(turn);
  partner.join();
}
void PingPong__drosk(benchmark::State& state) {
  pingPong(
      state, [](drosk::Futex& w, std::uint32_t v) { drosk::detail::futexWait(&w, v); },
      [](drosk::Futex& w) { drosk::detail::futexWake(&w, 1); });
}
void PingPong__raw_futex(benchmark::State& state) {
  pingPong(
      state, [](std::atomic<std::uint32_t>& w, std::uint32_t v) { rawFutex(&w, FUTEX_WAIT, v); },
      [](std::atomic<std::uint32_t>& w) { rawFutex(&w, FUTEX_WAKE, 1); });
}
void PingPong__atomic_wait(benchmark::State& state) {
  pingPong(
      state, [](std::atomic<std::uint32_t>& w, std::uint32_t v) { w.wait(v); },
      [](std::atomic<std::uint32_t>& w) { w.notify_one(); });
}
void PingPong__condition_variable(benchmark::State& state) {
  std::mutex m;
  // One condition variable serves both directions. With two threads, the only possible waiter is
  // the one that is not notifying, so notify_one reaches the right side.
  std::condition_variable cv;
  int turn = 0;
  bool stop = false;
  std::thread partner([&] {
    std::unique_lock lock(m);
    for (;;) {
      // The predicate is tested before sleeping, so a turn set before the partner first gets here
      // is not missed.
      cv.wait(lock, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 0;
      cv.notify_one();
    }
  });
  for (auto _ : state) {
    // The lock is held from setting turn until cv.wait releases it, so the partner cannot answer
    // before this thread is waiting.
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_one();
    cv.wait(lock, [&] { return turn == 0; });
  }
  {
    // Changing stop under the mutex keeps it from falling between the partner's test of the
    // predicate and its sleep, where the notification would be lost.
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_one();
  partner.join();
}

// ---- a short critical section under 8 threads
std::uint64_t gCounter = 0;
drosk::TinySpinLock gTiny;
std::mutex gMutex;
// Has to be initialised at run time, which main does before the benchmarks start.
pthread_spinlock_t gPthreadSpin;

void SpinLock__drosk(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard g(gTiny);
    // The counter is a plain integer shared by all eight threads, and it is the lock that makes
    // the increment correct.
    ++gCounter;
  }
}
void SpinLock__std_mutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard g(gMutex);
    ++gCounter;
  }
}
void SpinLock__pthread_spin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_spin_lock(&gPthreadSpin);
    ++gCounter;
    pthread_spin_unlock(&gPthreadSpin);
  }
}

// ---- queues: even threads produce, odd threads consume
drosk::UMPMCQueue<std::uint64_t>* gQueue;
struct LockedDeque {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::uint64_t> items;
  void push(std::uint64_t v) {
    {
      std::lock_guard g(m);
      items.push_back(v);
    }
    // Notifies after the lock is released, so the woken consumer does not run straight into a held
    // mutex.
    cv.notify_one();
  }
  std::uint64_t pop() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !items.empty(); });
    const auto v = items.front();
    items.pop_front();
    return v;
  }
};
LockedDeque* gDeque;

void Queue__drosk(benchmark::State& state) {
  // Thread 0 creates the queue before its loop. The threads wait for each other when the timed
  // loop begins, so the others may use the pointer inside the loop but not before it.
  if (state.thread_index() == 0) gQueue = new drosk::UMPMCQueue<std::uint64_t>();
  for (auto _ : state) {
    // A single thread has to do both halves, since a dequeue without an enqueue would block
    // forever. With 4 threads, 0 and 2 produce while 1 and 3 consume, and equal iteration counts
    // leave an item for each dequeue.
    if (state.threads() == 1) {
      gQueue->enqueue(1);
      benchmark::DoNotOptimize(gQueue->dequeue());
    } else if (state.thread_index() % 2 == 0) {
      gQueue->enqueue(1);
    } else {
      benchmark::DoNotOptimize(gQueue->dequeue());
    }
  }
}
void Queue__mutex_deque(benchmark::State& state) {
  if (state.thread_index() == 0) gDeque = new LockedDeque();
  for (auto _ : state) {
    if (state.threads() == 1) {
      gDeque->push(1);
      benchmark::DoNotOptimize(gDeque->pop());
    } else if (state.thread_index() % 2 == 0) {
      gDeque->push(1);
    } else {
      benchmark::DoNotOptimize(gDeque->pop());
    }
  }
}

// ---- small allocations: one stripe per thread against glibc
void Alloc__drosk(benchmark::State& state) {
  // One stripe per CPU, up to 256: 16 CPUs give 16 stripes, 512 give 256. The thread picks its
  // stripe once and keeps it for the whole loop, even if it moves to another CPU.
  const std::size_t stripes = std::min<std::size_t>(drosk::CpuCacheTopology::system().cpuCount, 256);
  const std::size_t stripe = drosk::CpuStripeSelector<>::current(stripes);
  // Sixteen blocks are live together before the first is freed, so an allocator cannot simply hand
  // the same block back each time. One iteration is thus 16 allocations and 16 frees in both
  // cases.
  void* keep[16];
  for (auto _ : state) {
    for (auto& p : keep) p = drosk::stripeMalloc(32, stripes, stripe);
    for (auto* p : keep) drosk::stripeFree(p);
  }
}
void Alloc__glibc_malloc(benchmark::State& state) {
  void* keep[16];
  for (auto _ : state) {
    for (auto& p : keep) {
      p = std::malloc(32);
      // Compilers may remove a malloc whose result is unused together with its free; this keeps
      // the pair in place.
      benchmark::DoNotOptimize(p);
    }
    for (auto* p : keep) std::free(p);
  }
}

BENCHMARK(FutexWake__drosk);
BENCHMARK(FutexWake__notify_one);
BENCHMARK(FutexWake__raw_futex);
// Part of each round trip is spent asleep, which CPU time would leave out, so wall-clock time sets
// the length of the run.
BENCHMARK(PingPong__drosk)->UseRealTime();
BENCHMARK(PingPong__raw_futex)->UseRealTime();
BENCHMARK(PingPong__atomic_wait)->UseRealTime();
BENCHMARK(PingPong__condition_variable)->UseRealTime();
BENCHMARK(SpinLock__drosk)->Threads(8)->UseRealTime();
BENCHMARK(SpinLock__std_mutex)->Threads(8)->UseRealTime();
BENCHMARK(SpinLock__pthread_spin)->Threads(8)->UseRealTime();
BENCHMARK(Queue__drosk)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Queue__mutex_deque)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Alloc__drosk)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Alloc__glibc_malloc)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  pthread_spin_init(&gPthreadSpin, PTHREAD_PROCESS_PRIVATE);
  // The separator replaces the reporter's default "/", so that "Queue__mutex_deque" splits into
  // its case and its implementation.
  PeerRatioReporter reporter("drosk", "__");
  run_benchmarks_with_ratios(argc, argv, reporter);
  benchmark::Shutdown();
  return 0;
}
