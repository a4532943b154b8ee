// Worker compressors used again in a forked child. The child has none of
// the pool's threads: its first use of the pool starts threads of its own,
// a new frame runs on them, and a frame whose jobs were still queued or
// running at the fork fails with an error instead of waiting for them.
// The parent goes on as before. What a lost thread left half-changed
// under a lock is not trusted.
//
// Each case runs in a death test's own process (the case parent), so that
// its forks happen beside the pool's threads only.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "brisk/brisk_threads.h"
#include "compress/parallel.h"
#include "compress_corpus.h"
#include "ForkTestSupport.h"

DROSK_FORK_TEST_SANITIZER_OPTIONS()

namespace {

using namespace brisk;
using brisk::detail::mt_update_stop;
using brisk::detail::MtUpdate;
using drosk::test::childFails;
using drosk::test::forkAndRun;
using Bytes = std::vector<std::uint8_t>;
using P = BRISK_cParameter;

constexpr std::size_t kJob = 524288;

Bytes input(std::uint32_t seed) { return brisk_test::text_like(6 * kJob + 12345, seed); }

BRISK_Compressor* make_mt(ThreadPool* shared) {
  BRISK_Compressor* z = BRISK_createCompressor();
  if (z == nullptr) std::abort();
  BRISK_Compressor_setParameter(z, P::compression_level, 3);
  BRISK_Compressor_setParameter(z, P::nb_workers, 2);
  BRISK_Compressor_setParameter(z, P::job_size, static_cast<int>(kJob));
  BRISK_Compressor_setParameter(z, P::checksum_flag, 1);
  if (shared != nullptr && BRISK_Compressor_refThreadPool(z, shared) != 0) std::abort();
  return z;
}

// Compresses src in one call and decodes it again; whether both worked.
bool round_trip(BRISK_Compressor* z, const Bytes& src) {
  Bytes frame(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
  if (BRISK_isError(n)) return false;
  Bytes back(src.size() + 16);
  const std::size_t m = BRISK_decompress(back.data(), back.size(), frame.data(), n);
  return !BRISK_isError(m) && m == src.size() && std::equal(src.begin(), src.end(), back.begin());
}

// Streams src[from, to) with `directive` into out; the last result.
std::size_t stream(BRISK_Compressor* z, const Bytes& src, std::size_t from, std::size_t to, Bytes& out,
                   OutBuffer& ob, StreamDirective directive) {
  InBuffer ib{src.data() + from, to - from, 0};
  std::size_t r = 0;
  do {
    ob.dst = out.data();
    ob.size = out.size();
    r = BRISK_streamCompressStep(z, &ob, &ib, directive);
    if (BRISK_isError(r)) return r;
  } while (directive == StreamDirective::end ? r != 0 : ib.pos != ib.size);
  return r;
}

// A job that holds a pool thread until opened.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  static void hold(void* self) {
    auto* g = static_cast<Gate*>(self);
    std::unique_lock lock(g->m);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lock, [g] { return g->open; });
  }
  void awaitEntered() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

enum class Pool { Own, Shared };

// A frame finished in the parent; the child compresses new frames with the
// same compressor and frees it (and the shared pool).
[[noreturn]] void runAfterAFinishedFrame(Pool kind) {
  alarm(300);
  ThreadPool* shared = kind == Pool::Shared ? BRISK_createThreadPool(2) : nullptr;
  BRISK_Compressor* z = make_mt(shared);
  const Bytes src = input(1);
  if (!round_trip(z, src)) std::_Exit(2);
  const int child = forkAndRun([&] {
    if (!round_trip(z, src)) childFails("the first frame in the child");
    if (!round_trip(z, input(2))) childFails("the second frame in the child");
    BRISK_freeCompressor(z);
    BRISK_freeThreadPool(shared);
  });
  if (!round_trip(z, input(3))) std::_Exit(3);
  BRISK_freeCompressor(z);
  BRISK_freeThreadPool(shared);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

// A frame under way at the fork, its jobs queued behind a job that holds
// the pool's one thread. The child's continuation of that frame fails
// with an error; the compressor's next frame works, and it is freed. The
// parent opens the pool and finishes the frame.
[[noreturn]] void runFrameUnderWay() {
  alarm(300);
  ThreadPool* shared = WORKERS_create_advanced(1, 8, AllocatorHooks{nullptr, nullptr, nullptr});
  if (shared == nullptr) std::_Exit(2);
  BRISK_Compressor* z = make_mt(shared);
  Gate gate;
  if (WORKERS_tryAdd(shared, Gate::hold, &gate) != 1) std::_Exit(3);
  gate.awaitEntered();
  const Bytes src = input(4);
  Bytes out(BRISK_compressBound(src.size()) + 4096);
  OutBuffer ob{out.data(), out.size(), 0};
  const std::size_t half = src.size() / 2;
  if (BRISK_isError(stream(z, src, 0, half, out, ob, StreamDirective::continue_frame))) std::_Exit(4);
  if (BRISK_getFrameProgression(z).nb_active_workers == 0) std::_Exit(5);  // jobs wait in the queue
  const int child = forkAndRun([&] {
    const std::size_t r = stream(z, src, half, src.size(), out, ob, StreamDirective::end);
    if (!BRISK_isError(r)) childFails("the frame of lost jobs ended without an error");
    if (BRISK_getErrorCode(r) != ErrorCode::wrong_stage) childFails("not the error of a frame of lost jobs");
    BRISK_Compressor_reset(z, ResetScope::session_only);
    if (!round_trip(z, input(5))) childFails("the next frame in the child");
    BRISK_freeCompressor(z);
    BRISK_freeThreadPool(shared);
  });
  gate.release();
  if (BRISK_isError(stream(z, src, half, src.size(), out, ob, StreamDirective::end))) std::_Exit(6);
  Bytes back(src.size() + 16);
  const std::size_t m = BRISK_decompress(back.data(), back.size(), out.data(), ob.pos);
  if (BRISK_isError(m) || m != src.size() || !std::equal(src.begin(), src.end(), back.begin())) std::_Exit(7);
  BRISK_freeCompressor(z);
  BRISK_freeThreadPool(shared);
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(WorkerCompressorForkDeathTest, OwnPoolUsedAgainInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runAfterAFinishedFrame(Pool::Own), ::testing::ExitedWithCode(0), "");
}

TEST(WorkerCompressorForkDeathTest, SharedPoolUsedAgainInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runAfterAFinishedFrame(Pool::Shared), ::testing::ExitedWithCode(0), "");
}

TEST(WorkerCompressorForkDeathTest, FrameUnderWayAtTheForkFailsInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runFrameUnderWay(), ::testing::ExitedWithCode(0), "");
}

// ---- An update half-done at the fork ----
//
// A thread compresses frames with four workers, one after another. The
// case stops a thread inside the lock of a cache of buffers or of the pool
// of contexts, between the two stores of its Nth update (the caller's
// thread giving back a flushed job's output, or a worker giving back its
// context as its job ends), and forks there. The child compresses frames
// with the same compressor and decodes each. A child that trusted what the
// stopped thread left half-done would hand one buffer or one context to
// two jobs: frames reported compressed that do not decode, or a crash.

struct UpdateStop {
  MtUpdate where;
  int hit;  // the occurrence that stops, from 1
  std::atomic<int> seen{0};
  std::atomic<bool> stopped{false};
};
std::atomic<UpdateStop*> gUpdateStop{nullptr};

void stopAtUpdate(MtUpdate where) {
  UpdateStop* s = gUpdateStop.load();
  if (s == nullptr || where != s->where || s->seen.fetch_add(1) + 1 != s->hit) return;
  s->stopped = true;
  for (;;) pause();  // the thread a child lacks, its update half-done
}

[[noreturn]] void runUpdateHalfDone(MtUpdate where, int hit) {
  alarm(300);
  UpdateStop stop{where, hit};
  gUpdateStop = &stop;
  mt_update_stop = stopAtUpdate;
  BRISK_Compressor* z = BRISK_createCompressor();
  if (z == nullptr) std::_Exit(2);
  BRISK_Compressor_setParameter(z, P::compression_level, 1);
  BRISK_Compressor_setParameter(z, P::nb_workers, 4);
  BRISK_Compressor_setParameter(z, P::job_size, static_cast<int>(kJob));
  BRISK_Compressor_setParameter(z, P::checksum_flag, 1);
  const Bytes src = brisk_test::text_like(8 * kJob, 11);
  std::thread([&] {
    for (;;)
      if (!round_trip(z, src)) std::_Exit(3);
  }).detach();
  drosk::test::awaitInParent([&] { return stop.stopped.load(); }, "the stop inside an update");
  const int child = forkAndRun([&] {
    for (std::uint32_t i = 0; i < 8; ++i)
      if (!round_trip(z, brisk_test::text_like(8 * kJob + i * 4099, 20 + i)))
        childFails("a frame compressed in the child does not decode");
  });
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(WorkerCompressorForkDeathTest, UpdateHalfDoneAtTheForkIsNotTrustedInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    MtUpdate where;
    int hit;
  };
  const Case cases[] = {
      {MtUpdate::buffer_returned, 1},  {MtUpdate::buffer_returned, 4},  {MtUpdate::buffer_returned, 9},
      {MtUpdate::buffer_returned, 14}, {MtUpdate::buffer_returned, 23}, {MtUpdate::buffer_returned, 31},
      {MtUpdate::context_returned, 2}, {MtUpdate::context_returned, 5}, {MtUpdate::context_returned, 10},
      {MtUpdate::context_returned, 17}, {MtUpdate::context_returned, 26}, {MtUpdate::context_returned, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where == MtUpdate::buffer_returned ? "a buffer" : "a context") +
                 " given back, occurrence " + std::to_string(c.hit));
    EXPECT_EXIT(runUpdateHalfDone(c.where, c.hit), ::testing::ExitedWithCode(0), "");
  }
}

// ---- A pool resized at the fork ----
//
// A thread grows a pool whose memory comes from hooks that map and unmap
// every block: it is stopped inside the resize, with the pool's lock held,
// once the old array of thread handles is unmapped and before the new one
// is in place. The child uses the pool: it must not write into the array
// it cannot trust (a crash here), and its jobs run on threads of its own.

struct MappedHooks {
  std::atomic<bool> armed{false};
  std::atomic<bool> stopped{false};
  static void* allocate(void* self, std::size_t n) {
    (void)self;
    const std::size_t total = n + 64;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    *static_cast<std::size_t*>(p) = total;
    return static_cast<char*>(p) + 64;
  }
  static void release(void* self, void* q) {
    auto* h = static_cast<MappedHooks*>(self);
    void* p = static_cast<char*>(q) - 64;
    munmap(p, *static_cast<std::size_t*>(p));
    if (!h->armed.exchange(false)) return;
    h->stopped = true;
    for (;;) pause();  // the resizing thread a child lacks
  }
};

void setFlag(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

[[noreturn]] void runPoolResizedAtTheFork() {
  alarm(300);
  static MappedHooks hooks;
  ThreadPool* pool = WORKERS_create_advanced(1, 4, AllocatorHooks{MappedHooks::allocate, MappedHooks::release, &hooks});
  if (pool == nullptr) std::_Exit(2);
  hooks.armed = true;  // the next block freed is the old array of handles
  std::thread([pool] { WORKERS_resize(pool, 3); }).detach();
  drosk::test::awaitInParent([] { return hooks.stopped.load(); }, "the stop inside the resize");
  const int child = forkAndRun([pool] {
    std::atomic<bool> ran{false};
    if (WORKERS_tryAdd(pool, setFlag, &ran) != 1) childFails("the child's pool refuses a job");
    drosk::test::awaitInParent([&] { return ran.load(); }, "the child's job");
    if (WORKERS_resize(pool, 2) != 0) childFails("the child's pool does not resize");
    WORKERS_free(pool);
  });
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(WorkerCompressorForkDeathTest, PoolResizedAtTheForkIsNotTrustedInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runPoolResizedAtTheFork(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
