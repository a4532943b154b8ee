// Frames compressed by worker threads: job and overlap sizes, round trips
// with 1 to 8 workers (identical frames whatever the number of workers),
// random stream directives, a pool shared by two compressors, freeing a
// compressor while its jobs run, and a failing job's error; long-distance
// matching across jobs (the ratio of repeats 64 MiB back, the wrapping
// input area, lazy and optimal levels, flushes mid-job, failures, random
// directives).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "brisk/brisk_threads.h"
#include "compress/parallel.h"
#include "compress_corpus.h"
#include "compress_lint.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;
using P = BRISK_cParameter;

constexpr std::size_t kJob = 524288;

Bytes decode(const Bytes& frame, std::size_t expected) {
  Bytes out(expected + 16);
  const std::size_t n = BRISK_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (BRISK_isError(n)) {
    ADD_FAILURE() << BRISK_getErrorName(n);
    return {};
  }
  out.resize(n);
  return out;
}

// Text, records and incompressible stretches, so that jobs differ.
Bytes mixed_input(std::size_t size, std::uint32_t seed) {
  Bytes out;
  std::uint32_t part = 0;
  while (out.size() < size) {
    const std::size_t n = std::min<std::size_t>(size - out.size(), 200000 + (seed * 7919 + part) % 150000);
    Bytes piece = part % 3 == 0   ? brisk_test::text_like(n, seed + part)
                  : part % 3 == 1 ? brisk_test::records_like(n, seed + part)
                                  : brisk_test::random_bytes(n, seed + part);
    out.insert(out.end(), piece.begin(), piece.end());
    ++part;
  }
  return out;
}

BRISK_Compressor* make_mt(int workers, int level, bool checksum) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, P::compression_level, level);
  BRISK_Compressor_setParameter(z, P::nb_workers, workers);
  BRISK_Compressor_setParameter(z, P::job_size, static_cast<int>(kJob));
  BRISK_Compressor_setParameter(z, P::checksum_flag, checksum ? 1 : 0);
  return z;
}

// Random input pieces, output room and directives; the frame is ended.
Bytes stream_random(BRISK_Compressor* z, const Bytes& src, std::mt19937& rng) {
  Bytes out(BRISK_compressBound(src.size()) + 4096);
  OutBuffer ob{out.data(), 0, 0};
  std::size_t pos = 0;
  bool done = false;
  while (!done) {
    const std::size_t chunk = std::min<std::size_t>(src.size() - pos, rng() % 400000);
    InBuffer ib{src.data() + pos, chunk, 0};
    const bool ending = pos + chunk == src.size() && rng() % 2 == 0;
    const StreamDirective d = ending ? StreamDirective::end
                              : rng() % 6 == 0 ? StreamDirective::flush
                                               : StreamDirective::continue_frame;
    do {
      ob.size = std::min(out.size(), ob.pos + 1 + rng() % 300000);
      const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, d);
      if (BRISK_isError(r)) {
        ADD_FAILURE() << BRISK_getErrorName(r);
        return {};
      }
      if (d == StreamDirective::end && r == 0) done = true;
      if (d != StreamDirective::continue_frame && r == 0 && ib.pos == ib.size) break;
    } while (ib.pos < ib.size || (d == StreamDirective::end && !done));
    pos += chunk;
  }
  out.resize(ob.pos);
  return out;
}

TEST(MtSizes, JobAndOverlapFollowTheWindowAndStrategy) {
  struct Case {
    Strategy strategy;
    std::uint32_t window_log;
    int overlap_log;
    std::size_t job_size;
    std::size_t section;
    std::size_t prefix;
  };
  const Case cases[] = {
      {Strategy::doubleFast, 21, 0, 0, std::size_t{1} << 23, std::size_t{1} << 18},
      {Strategy::doubleFast, 21, 9, 0, std::size_t{1} << 23, std::size_t{1} << 21},
      {Strategy::doubleFast, 21, 1, 0, std::size_t{1} << 23, 0},
      {Strategy::fast, 17, 0, 0, std::size_t{1} << 20, std::size_t{1} << 14},
      {Strategy::treeOptTwoPass, 27, 0, 0, std::size_t{1} << 29, std::size_t{1} << 27},
      {Strategy::lazy2, 20, 0, 100000, 524288, std::size_t{1} << 18},
      {Strategy::fast, 20, 0, std::size_t{1} << 31, std::size_t{1} << 30, std::size_t{1} << 17},
      // The job is never shorter than the overlap.
      {Strategy::fast, 30, 9, 524288, std::size_t{1} << 30, std::size_t{1} << 30},
  };
  for (const Case& c : cases) {
    BRISK_Compressor_params p{};
    BRISK_CompressorParams_reset(&p);
    p.cparams.strategy = static_cast<std::uint32_t>(c.strategy);
    p.cparams.window_log = c.window_log;
    p.cparams.chain_log = 16;
    p.overlap_log = c.overlap_log;
    p.job_size = c.job_size;
    p.enable_long_distance_matching = AutoSwitch::disable;
    const detail::MtSizes s = detail::mt_sizes(p);
    EXPECT_EQ(s.section, c.section) << static_cast<int>(c.strategy) << " " << c.window_log;
    EXPECT_EQ(s.prefix, c.prefix) << static_cast<int>(c.strategy) << " " << c.window_log;
  }
}

TEST(MtCompress, FramesAreIdenticalForOneToEightWorkersAndDecode) {
  const Bytes src = mixed_input(3 * kJob + 12345, 5);
  for (int level : {1, 3, -5, 6}) {
    Bytes first;
    for (int workers = 1; workers <= 8; ++workers) {
      BRISK_Compressor* z = make_mt(workers, level, true);
      Bytes frame(BRISK_compressBound(src.size()));
      const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      frame.resize(n);
      EXPECT_EQ(BRISK_getFrameProgression(z).current_job_id, 0u);
      BRISK_freeCompressor(z);
      brisk_test::LintExpectation e;
      e.content_size = src.size();
      e.checksum = true;
      e.strategy = 0;
      EXPECT_EQ(brisk_test::lint_frame(frame, e), "") << level << " " << workers;
      EXPECT_EQ(decode(frame, src.size()), src) << level << " " << workers;
      if (workers == 1) {
        first = frame;
      } else {
        EXPECT_EQ(frame, first) << "level " << level << " differs with " << workers << " workers";
      }
    }
  }
}

TEST(MtCompress, EdgeFramesDecode) {
  struct Case {
    const char* name;
    std::size_t size;
    bool separate_end;  // all input with continue, then an empty end
    std::size_t out_room;
  };
  const Case cases[] = {
      {"empty", 0, false, 1 << 20},
      {"exact multiple of the job size", 2 * kJob, true, 1 << 20},
      {"one job and a bit", kJob + 1, true, 1 << 20},
      {"one-byte output room", kJob + 70000, false, 1},
  };
  for (const Case& c : cases) {
    const Bytes src = mixed_input(c.size, 9);
    BRISK_Compressor* z = make_mt(3, 1, true);
    Bytes out(BRISK_compressBound(src.size()) + 64);
    OutBuffer ob{out.data(), 0, 0};
    InBuffer ib{src.data(), src.size(), 0};
    if (c.separate_end) {
      while (ib.pos < ib.size) {
        ob.size = std::min(out.size(), ob.pos + c.out_room);
        ASSERT_FALSE(BRISK_isError(BRISK_compressStream(z, &ob, &ib))) << c.name;
      }
    }
    std::size_t r = 1;
    while (r != 0) {
      ob.size = std::min(out.size(), ob.pos + c.out_room);
      const std::size_t before = ob.pos;
      r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::end);
      ASSERT_FALSE(BRISK_isError(r)) << c.name << " " << BRISK_getErrorName(r);
      ASSERT_LE(ob.pos - before, c.out_room) << c.name;
    }
    out.resize(ob.pos);
    EXPECT_EQ(decode(out, src.size()), src) << c.name;
    BRISK_freeCompressor(z);
  }
}

TEST(MtCompress, ContinueAfterAnUnfinishedEndIsWrongStage) {
  const Bytes src = mixed_input(2 * kJob, 3);
  BRISK_Compressor* z = make_mt(2, 1, false);
  Bytes out(16);
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{src.data(), src.size(), 0};
  std::size_t r = 0;
  do {
    ob.pos = 0;
    r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::end);
    ASSERT_FALSE(BRISK_isError(r));
  } while (ib.pos < ib.size);
  ASSERT_NE(r, 0u);
  InBuffer none{nullptr, 0, 0};
  ob.pos = 0;
  r = BRISK_streamCompressStep(z, &ob, &none, StreamDirective::continue_frame);
  EXPECT_EQ(BRISK_getErrorCode(r), ErrorCode::wrong_stage);
  // The session was reset: a new frame starts cleanly.
  Bytes frame(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  frame.resize(n);
  EXPECT_EQ(decode(frame, src.size()), src);
  BRISK_freeCompressor(z);
}

TEST(MtCompress, RandomDirectivesWithOneToEightWorkersDecode) {
  const Bytes src = mixed_input(5 * kJob / 2, 11);
  std::mt19937 rng(2024);
  for (int round = 0; round < 12; ++round) {
    const int workers = 1 + round % 8;
    const bool checksum = round % 2 == 0;
    BRISK_Compressor* z = make_mt(workers, round % 3 == 0 ? 3 : 1, checksum);
    BRISK_Compressor_setParameter(z, P::rsyncable, round % 4 == 1 ? 1 : 0);
    if (round % 5 == 2) BRISK_Compressor_setParameter(z, P::enable_long_distance_matching, 1);
    const std::size_t size = src.size() - rng() % 300000;
    const Bytes input(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(size));
    for (int frame_no = 0; frame_no < 2; ++frame_no) {
      const Bytes frame = stream_random(z, input, rng);
      brisk_test::LintExpectation e;
      e.content_size_optional = true;
      e.checksum = checksum;
      e.strategy = 0;
      EXPECT_EQ(brisk_test::lint_frame(frame, e), "") << round;
      EXPECT_EQ(decode(frame, input.size()), input) << "round " << round << " frame " << frame_no;
    }
    BRISK_freeCompressor(z);
  }
}

TEST(MtCompress, TwoCompressorsShareOnePool) {
  ThreadPool* pool = BRISK_createThreadPool(3);
  ASSERT_NE(pool, nullptr);
  const Bytes a = mixed_input(3 * kJob, 21);
  const Bytes b = mixed_input(2 * kJob + 999, 22);
  auto run = [&](const Bytes* src, std::uint32_t seed, bool* ok) {
    BRISK_Compressor* z = make_mt(4, 1, true);
    *ok = BRISK_Compressor_refThreadPool(z, pool) == 0;
    std::mt19937 rng(seed);
    for (int i = 0; i < 3 && *ok; ++i) {
      const Bytes frame = stream_random(z, *src, rng);
      *ok = decode(frame, src->size()) == *src;
    }
    BRISK_freeCompressor(z);
  };
  bool ok_a = false;
  bool ok_b = false;
  std::thread ta(run, &a, 1u, &ok_a);
  std::thread tb(run, &b, 2u, &ok_b);
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  BRISK_freeThreadPool(pool);
}

TEST(MtCompress, FreeingWaitsForJobsOnASharedPool) {
  ThreadPool* pool = BRISK_createThreadPool(4);
  ASSERT_NE(pool, nullptr);
  const Bytes src = mixed_input(4 * kJob, 31);
  for (int round = 0; round < 4; ++round) {
    BRISK_Compressor* z = make_mt(4, 3, true);
    ASSERT_EQ(BRISK_Compressor_refThreadPool(z, pool), 0u);
    Bytes out(64);
    OutBuffer ob{out.data(), out.size(), 0};
    InBuffer ib{src.data(), src.size(), 0};
    // Jobs are posted and still running when the compressor goes away.
    for (int i = 0; i < 2 + round; ++i) {
      ob.pos = 0;
      ASSERT_FALSE(BRISK_isError(BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::flush)));
    }
    EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_refThreadPool(z, nullptr)), ErrorCode::wrong_stage);
    BRISK_freeCompressor(z);
  }
  BRISK_freeThreadPool(pool);
}

// Allocations fail on every thread but the test's own once armed, so only
// the jobs see them.
std::atomic<bool> g_fail_workers{false};
std::thread::id g_main_thread;

void* failing_alloc(void*, std::size_t size) {
  if (g_fail_workers.load() && std::this_thread::get_id() != g_main_thread) return nullptr;
  return std::malloc(size);
}
void plain_free(void*, void* p) { std::free(p); }

TEST(MtCompress, AFailingJobsErrorReachesTheCaller) {
  g_main_thread = std::this_thread::get_id();
  const Bytes src = mixed_input(3 * kJob, 41);
  BRISK_Compressor* z = BRISK_createCompressor_advanced(AllocatorHooks{failing_alloc, plain_free, nullptr});
  ASSERT_NE(z, nullptr);
  BRISK_Compressor_setParameter(z, P::nb_workers, 2);
  BRISK_Compressor_setParameter(z, P::job_size, static_cast<int>(kJob));
  Bytes frame(BRISK_compressBound(src.size()));
  // No job can get an output buffer or a second context.
  g_fail_workers = true;
  std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
  g_fail_workers = false;
  EXPECT_EQ(BRISK_getErrorCode(n), ErrorCode::memory_allocation);
  // Everything was released; the next frame is whole.
  for (int round = 0; round < 2; ++round) {
    n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    EXPECT_EQ(decode(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n)), src.size()), src);
  }
  BRISK_freeCompressor(z);
}

TEST(MtCompress, SmallPledgeStaysSingleThreadedAndProgressIsReported) {
  const Bytes src = mixed_input(kJob + 1, 51);
  for (std::size_t size : {kJob, kJob + 1}) {
    BRISK_Compressor* z = make_mt(2, 1, false);
    BRISK_Compressor_setPledgedSrcSize(z, size);
    Bytes out(BRISK_compressBound(size));
    OutBuffer ob{out.data(), out.size(), 0};
    InBuffer ib{src.data(), size, 0};
    while (ib.pos < ib.size) ASSERT_FALSE(BRISK_isError(BRISK_compressStream(z, &ob, &ib)));
    const FrameProgression f = BRISK_getFrameProgression(z);
    EXPECT_EQ(f.ingested, size);
    std::size_t r = 1;
    while (r != 0) {
      r = BRISK_endStream(z, &ob);
      ASSERT_FALSE(BRISK_isError(r));
    }
    out.resize(ob.pos);
    EXPECT_EQ(decode(out, size), Bytes(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(size)));
    BRISK_freeCompressor(z);
  }
}

}  // namespace

namespace {

// Synchronisation points depend on the content only: a frame of the same
// input with bytes inserted at its start ends its later jobs at the same
// content, so both frames share a long identical tail (incompressible input
// hits the rolling hash's mask about once per job).
TEST(MtCompress, SynchronisationPointsFollowTheContent) {
  const Bytes base = brisk_test::random_bytes(6 * kJob, 61);
  Bytes shifted = mixed_input(1000, 62);
  shifted.insert(shifted.end(), base.begin(), base.end());
  auto frame_of = [](const Bytes& src, int workers, bool rsync) {
    BRISK_Compressor* z = make_mt(workers, 1, false);
    BRISK_Compressor_setParameter(z, P::rsyncable, rsync ? 1 : 0);
    Bytes frame(BRISK_compressBound(src.size()));
    const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
    EXPECT_FALSE(BRISK_isError(n));
    frame.resize(BRISK_isError(n) ? 0 : n);
    BRISK_freeCompressor(z);
    return frame;
  };
  auto common_tail = [](const Bytes& a, const Bytes& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
    return n;
  };
  const Bytes a = frame_of(base, 3, true);
  const Bytes b = frame_of(shifted, 3, true);
  EXPECT_EQ(decode(a, base.size()), base);
  EXPECT_EQ(decode(b, shifted.size()), shifted);
  EXPECT_EQ(frame_of(base, 8, true), a);
  const std::size_t synced = common_tail(a, b);
  EXPECT_GT(synced, a.size() / 4);
  EXPECT_LT(common_tail(frame_of(base, 3, false), frame_of(shifted, 3, false)), synced / 8);
}

}  // namespace

namespace {

// A level set during a frame reaches the jobs created after it.
TEST(MtCompress, LevelChangedMidFrameStillDecodes) {
  const Bytes src = mixed_input(4 * kJob, 71);
  BRISK_Compressor* z = make_mt(3, 1, true);
  Bytes out(BRISK_compressBound(src.size()) + 64);
  OutBuffer ob{out.data(), out.size(), 0};
  InBuffer ib{src.data(), 2 * kJob, 0};
  while (ib.pos < ib.size) ASSERT_FALSE(BRISK_isError(BRISK_compressStream(z, &ob, &ib)));
  ASSERT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, P::compression_level, 6)));
  ib.size = src.size();
  std::size_t r = 1;
  while (r != 0) {
    r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::end);
    ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
  }
  out.resize(ob.pos);
  EXPECT_EQ(decode(out, src.size()), src);
  BRISK_freeCompressor(z);
}

}  // namespace

namespace {

// Random stretches of `distance` bytes, each repeated once `distance` later
// with a byte changed every 64 KiB: only matches reaching that far back
// find the repeats.
Bytes far_repeats(std::size_t distance, std::size_t size, std::uint32_t seed) {
  Bytes out = brisk_test::random_bytes(std::min(distance, size), seed);
  while (out.size() < size) {
    const std::size_t from = out.size() - distance;
    const std::size_t n = std::min(distance, size - out.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(out[from + i] ^ (i % 65536 == 40000 ? 0x5a : 0));
    if (out.size() < size) {
      const Bytes fresh = brisk_test::random_bytes(std::min(distance, size - out.size()), seed + 1 + out.size());
      out.insert(out.end(), fresh.begin(), fresh.end());
    }
  }
  return out;
}

BRISK_Compressor* make_ldm(int workers, bool ldm, std::uint32_t window_log, std::size_t job) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, P::compression_level, 3);
  BRISK_Compressor_setParameter(z, P::nb_workers, workers);
  BRISK_Compressor_setParameter(z, P::job_size, static_cast<int>(job));
  BRISK_Compressor_setParameter(z, P::checksum_flag, 1);
  BRISK_Compressor_setParameter(z, P::window_log, static_cast<int>(window_log));
  BRISK_Compressor_setParameter(z, P::enable_long_distance_matching, ldm ? 1 : 2);
  return z;
}

Bytes compress_with(BRISK_Compressor* z, const Bytes& src) {
  Bytes frame(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
  if (BRISK_isError(n)) {
    ADD_FAILURE() << BRISK_getErrorName(n);
    return {};
  }
  frame.resize(n);
  return frame;
}

TEST(MtSizes, TheInputAreaHoldsTheSectionsAndAWindowForLongMatches) {
  BRISK_Compressor_params p{};
  BRISK_CompressorParams_reset(&p);
  p.cparams.strategy = static_cast<std::uint32_t>(Strategy::doubleFast);
  p.cparams.window_log = 21;
  p.cparams.chain_log = 16;
  p.nb_workers = 1;
  p.enable_long_distance_matching = AutoSwitch::disable;
  // 8 MiB jobs with a 256 KiB overlap: one section per worker and three more.
  EXPECT_EQ(detail::mt_area_size(p, detail::mt_sizes(p)), std::size_t{32} << 20);
  p.nb_workers = 4;
  p.overlap_log = 1;  // no overlap: two more
  EXPECT_EQ(detail::mt_area_size(p, detail::mt_sizes(p)), std::size_t{48} << 20);
  // A window larger than the workers' sections is held whole.
  p.overlap_log = 0;
  p.enable_long_distance_matching = AutoSwitch::enable;
  p.cparams.window_log = 27;
  p.job_size = std::size_t{1} << 20;
  const detail::MtSizes s = detail::mt_sizes(p);
  EXPECT_EQ(detail::mt_area_size(p, s), (std::size_t{128} << 20) + 3 * s.section);
}

// Repeats 64 MiB apart and jobs of 2 MiB: the long matches cross dozens
// of job boundaries, so several workers keep the single-thread gain.
TEST(MtCompress, LongMatchesReachAcrossJobs) {
  constexpr std::size_t kDistance = std::size_t{64} << 20;
  const Bytes src = far_repeats(kDistance, kDistance + kDistance / 2, 81);
  const double size = static_cast<double>(src.size());
  auto ratio_of = [&](int workers, bool ldm) {
    BRISK_Compressor* z = make_ldm(workers, ldm, 27, std::size_t{2} << 20);
    const Bytes frame = compress_with(z, src);
    BRISK_freeCompressor(z);
    EXPECT_TRUE(decode(frame, src.size()) == src) << workers << " workers, long matching " << ldm;
    return frame.empty() ? 0.0 : size / static_cast<double>(frame.size());
  };
  const double single = ratio_of(0, true);
  const double plain = ratio_of(4, false);
  std::printf("%-28s %6.3f\n%-28s %6.3f\n", "1 thread, long matching", single, "4 workers, no long matching",
              plain);
  EXPECT_GT(single, 1.45);
  EXPECT_LT(plain, 1.02);
  for (int workers : {1, 2, 3, 4, 8}) {
    const double r = ratio_of(workers, true);
    std::printf("%d workers, long matching    %6.3f (%.3f of 1 thread)\n", workers, r, r / single);
    EXPECT_GT(r, 0.98 * single) << workers << " workers";
  }
}

// A window of 1 MiB and jobs of 512 KiB: the input area wraps many times,
// the long-distance window then spans its end and its start, and the
// matches of each job come from both. Frames are identical whatever the
// number of workers, since the matches follow the input order only.
TEST(MtCompress, LongMatchesAcrossTheWrappingInputAreaAreIdenticalForAnyWorkers) {
  const Bytes src = far_repeats(400000, 12 << 20, 91);
  BRISK_Compressor* one = make_ldm(0, true, 20, kJob);
  const std::size_t single = compress_with(one, src).size();
  BRISK_freeCompressor(one);
  ASSERT_LT(single, src.size() * 55 / 100);
  Bytes first;
  for (int workers = 1; workers <= 8; ++workers) {
    BRISK_Compressor* z = make_ldm(workers, true, 20, kJob);
    const Bytes frame = compress_with(z, src);
    BRISK_freeCompressor(z);
    brisk_test::LintExpectation e;
    e.content_size = src.size();
    e.checksum = true;
    e.strategy = 0;
    EXPECT_EQ(brisk_test::lint_frame(frame, e), "") << workers;
    EXPECT_TRUE(decode(frame, src.size()) == src) << workers << " workers";
    EXPECT_LT(frame.size(), single * 102 / 100) << workers << " workers";
    if (workers == 1) {
      first = frame;
    } else {
      EXPECT_TRUE(frame == first) << workers << " workers";
    }
  }
}

// The lazy and the optimal-parsing levels take the long matches of each job
// through their own paths, where the matches reach past the history the
// job's context holds: frames decode and do not depend on the workers.
TEST(MtCompress, LongMatchesAtLazyAndOptimalLevelsAreIdenticalForAnyWorkers) {
  const Bytes src = far_repeats(400000, 3 << 20, 95);
  for (int level : {7, 16, 19}) {
    Bytes first;
    for (int workers : {1, 3}) {
      BRISK_Compressor* z = make_ldm(workers, true, 20, kJob);
      BRISK_Compressor_setParameter(z, P::compression_level, level);
      const Bytes frame = compress_with(z, src);
      BRISK_freeCompressor(z);
      EXPECT_TRUE(decode(frame, src.size()) == src) << "level " << level << ", " << workers << " workers";
      EXPECT_LT(frame.size(), src.size() * 6 / 10) << "level " << level;
      if (workers == 1) {
        first = frame;
      } else {
        EXPECT_TRUE(frame == first) << "level " << level;
      }
    }
  }
}

// Flushes cut jobs short at arbitrary points; the long-distance state still
// follows the input, and the frame decodes.
TEST(MtCompress, LongMatchesWithFlushesMidJob) {
  const Bytes src = far_repeats(700000, 5 << 20, 101);
  std::mt19937 rng(7);
  for (int workers : {1, 2, 5, 8}) {
    BRISK_Compressor* z = make_ldm(workers, true, 20, kJob);
    Bytes out(BRISK_compressBound(src.size()) + 4096);
    OutBuffer ob{out.data(), out.size(), 0};
    std::size_t pos = 0;
    while (pos < src.size()) {
      const std::size_t n = std::min<std::size_t>(src.size() - pos, 20000 + rng() % 200000);
      InBuffer ib{src.data() + pos, n, 0};
      std::size_t r = 1;
      while (ib.pos < ib.size || r != 0) {
        r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::flush);
        ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
      }
      pos += n;
    }
    InBuffer none{nullptr, 0, 0};
    std::size_t r = 1;
    while (r != 0) {
      r = BRISK_streamCompressStep(z, &ob, &none, StreamDirective::end);
      ASSERT_FALSE(BRISK_isError(r)) << BRISK_getErrorName(r);
    }
    out.resize(ob.pos);
    BRISK_freeCompressor(z);
    EXPECT_TRUE(decode(out, src.size()) == src) << workers << " workers";
    EXPECT_LT(out.size(), src.size() * 7 / 10) << workers << " workers";
  }
}

// Worker allocations fail from the n-th on: the first job's sequence
// buffer (0), its output buffer (1), its context's tables after its serial
// step (2). Later jobs fail before or after theirs. The error reaches the
// caller, no job waits for a failed one, and the next frame is whole.
std::atomic<int> g_worker_allocations_left{-1};  // -1: no failures

void* counting_alloc(void*, std::size_t size) {
  if (std::this_thread::get_id() != g_main_thread && g_worker_allocations_left.load() >= 0 &&
      g_worker_allocations_left.fetch_sub(1) <= 0) {
    return nullptr;
  }
  return std::malloc(size);
}

TEST(MtCompress, AFailingJobWithLongMatchesReachesTheCaller) {
  g_main_thread = std::this_thread::get_id();
  const Bytes src = far_repeats(600000, 4 << 20, 111);
  auto make = [] {
    BRISK_Compressor* z = BRISK_createCompressor_advanced(AllocatorHooks{counting_alloc, plain_free, nullptr});
    BRISK_Compressor_setParameter(z, P::nb_workers, 3);
    BRISK_Compressor_setParameter(z, P::job_size, static_cast<int>(kJob));
    BRISK_Compressor_setParameter(z, P::window_log, 20);
    BRISK_Compressor_setParameter(z, P::enable_long_distance_matching, 1);
    return z;
  };
  Bytes frame(BRISK_compressBound(src.size()));
  for (int allowed : {0, 1, 2}) {
    BRISK_Compressor* z = make();
    ASSERT_NE(z, nullptr);
    g_worker_allocations_left = allowed;
    std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
    g_worker_allocations_left = -1;
    EXPECT_EQ(BRISK_getErrorCode(n), ErrorCode::memory_allocation) << allowed;
    n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    EXPECT_TRUE(decode(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n)), src.size()) == src);
    BRISK_freeCompressor(z);
  }
}

}  // namespace

namespace {

// The stress of random directives with long matching on, in a window small
// enough that the input area wraps and the caller's thread waits for the
// long-distance window to move on.
TEST(MtCompress, RandomDirectivesWithLongMatchesAndOneToEightWorkersDecode) {
  const Bytes src = far_repeats(300000, 4 << 20, 121);
  std::mt19937 rng(77);
  for (int workers = 1; workers <= 8; ++workers) {
    BRISK_Compressor* z = make_ldm(workers, true, 20, kJob);
    BRISK_Compressor_setParameter(z, P::rsyncable, workers % 3 == 0 ? 1 : 0);
    if (workers % 4 == 1) BRISK_Compressor_setParameter(z, P::compression_level, workers == 1 ? 1 : 6);
    for (int frame_no = 0; frame_no < 2; ++frame_no) {
      const std::size_t size = src.size() - rng() % 500000;
      const Bytes input(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(size));
      const Bytes frame = stream_random(z, input, rng);
      brisk_test::LintExpectation e;
      e.content_size_optional = true;
      e.checksum = true;
      e.strategy = 0;
      EXPECT_EQ(brisk_test::lint_frame(frame, e), "") << workers;
      EXPECT_TRUE(decode(frame, input.size()) == input) << workers << " workers, frame " << frame_no;
      EXPECT_LT(frame.size(), input.size() * 7 / 10) << workers << " workers, frame " << frame_no;
    }
    BRISK_freeCompressor(z);
  }
}

}  // namespace

namespace {

// A raw-content prefix is the long-distance window's first content: a job
// other than the first still finds the prefix's bytes, far behind its own.
TEST(MtCompress, LongMatchesReachIntoAPrefixFromLaterJobs) {
  const Bytes prefix = brisk_test::random_bytes(300000, 131);
  Bytes src = brisk_test::random_bytes(600000, 132);
  src.insert(src.end(), prefix.begin(), prefix.end());
  const Bytes tail = brisk_test::random_bytes(900000, 133);
  src.insert(src.end(), tail.begin(), tail.end());
  auto frame_of = [&](bool with_prefix) {
    BRISK_Compressor* z = make_ldm(3, true, 20, kJob);
    if (with_prefix) {
      EXPECT_FALSE(BRISK_isError(BRISK_Compressor_refPrefix(z, prefix.data(), prefix.size())));
    }
    const Bytes frame = compress_with(z, src);
    BRISK_freeCompressor(z);
    return frame;
  };
  const Bytes plain = frame_of(false);
  const Bytes frame = frame_of(true);
  EXPECT_LT(frame.size() + 250000, plain.size());
  BRISK_Decompressor* d = BRISK_createDecompressor();
  Bytes out(src.size() + 16);
  const std::size_t n =
      BRISK_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(), prefix.data(), prefix.size());
  BRISK_freeDecompressor(d);
  ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  out.resize(n);
  EXPECT_TRUE(out == src);
}

}  // namespace

namespace {

// A prefix of any kind but raw content is prepared as a dictionary for the
// first job, whose tables then hold every position of it; raw content stays
// the first job's prefix, entered by the faster method. So the two kinds
// give different frames for the same bytes (each the same for any number of
// workers), and both decode with the prefix's bytes.
TEST(MtCompress, APrefixOfAutomaticKindIsPreparedRawContentIsNot) {
  const Bytes prefix = brisk_test::text_like(60000, 141);  // no dictionary magic
  Bytes src = brisk_test::text_like(700000, 142);
  for (std::size_t at = 1000; at < 40000; at += 3000) {
    src.insert(src.begin() + static_cast<std::ptrdiff_t>(at), prefix.begin() + static_cast<std::ptrdiff_t>(at),
               prefix.begin() + static_cast<std::ptrdiff_t>(at + 700));
  }
  Bytes frames[2][2];
  for (const DictKind kind : {DictKind::raw_content, DictKind::automatic}) {
    const bool automatic = kind == DictKind::automatic;
    for (const int workers : {1, 3}) {
      SCOPED_TRACE(std::string(automatic ? "automatic" : "raw content") + ", " + std::to_string(workers) +
                   " workers");
      BRISK_Compressor* z = make_mt(workers, 3, true);
      ASSERT_FALSE(BRISK_isError(BRISK_Compressor_refPrefix_advanced(z, prefix.data(), prefix.size(), kind)));
      const Bytes frame = compress_with(z, src);
      BRISK_freeCompressor(z);
      frames[automatic ? 1 : 0][workers == 1 ? 0 : 1] = frame;
      BRISK_Decompressor* d = BRISK_createDecompressor();
      Bytes out(src.size() + 16);
      const std::size_t n = BRISK_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(),
                                                       prefix.data(), prefix.size());
      BRISK_freeDecompressor(d);
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      out.resize(n);
      EXPECT_TRUE(out == src);
      EXPECT_EQ(BRISK_getDictID_fromFrame(frame.data(), frame.size()), 0u);
    }
  }
  EXPECT_TRUE(frames[0][0] == frames[0][1]);
  EXPECT_TRUE(frames[1][0] == frames[1][1]);
  EXPECT_FALSE(frames[0][0] == frames[1][0]) << "the automatic kind was not prepared";
}

// Contexts go back to the pool and carry their indices into later jobs and
// frames; a frame's bytes never depend on what those contexts compressed
// before.
TEST(MtCompress, PooledContextsGiveTheSameFramesAsFreshOnes) {
  const Bytes src = mixed_input(3 * kJob + 12345, 143);
  for (const int level : {1, 3, 6, 13, 19}) {
    SCOPED_TRACE("level " + std::to_string(level));
    BRISK_Compressor* fresh = make_mt(1, level, true);
    const Bytes want = compress_with(fresh, src);
    BRISK_freeCompressor(fresh);
    BRISK_Compressor* z = make_mt(1, level, true);
    for (int frame_no = 0; frame_no < 3; ++frame_no) {
      EXPECT_TRUE(compress_with(z, src) == want) << "frame " << frame_no;
    }
    BRISK_freeCompressor(z);
    EXPECT_TRUE(decode(want, src.size()) == src);
  }
}

}  // namespace
