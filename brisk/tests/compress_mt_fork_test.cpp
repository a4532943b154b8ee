// Worker compressors used again in a forked child. The child has none of
// the pool's threads: its first use of the pool starts threads of its own,
// a new frame runs on them, and a frame whose jobs were still queued or
// running at the fork fails with an error instead of waiting for them.
// The parent goes on as before.
//
// Each case runs in a death test's own process (the case parent), so that
// its forks happen beside the pool's threads only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "brisk/brisk_threads.h"
#include "compress_corpus.h"
#include "ForkTestSupport.h"

DROSK_FORK_TEST_SANITIZER_OPTIONS()

namespace {

using namespace brisk;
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

}  // namespace
