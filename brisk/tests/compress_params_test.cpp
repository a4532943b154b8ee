// Parameter sets, levels and their adjustment to the input, the bound, the
// arena's reservations, and the context's lifecycle rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress/workspace.h"

namespace {

using namespace brisk;
using P = BRISK_cParameter;

// Compares the seven fields one by one, in the order used by the initializers of the level table
// below. A field added to CompressionParams has to be added here too, or a mismatch in it goes
// unnoticed.
bool same(const CompressionParams& a, const CompressionParams& b) {
  return a.window_log == b.window_log && a.chain_log == b.chain_log && a.hash_log == b.hash_log &&
         a.search_log == b.search_log && a.min_match == b.min_match && a.target_length == b.target_length &&
         a.strategy == b.strategy;
}

// Each row sets one parameter on a new set and then reads it back, because the returned value and
// the stored value can differ. Setting level -7 returns 0, since a negative number would look like
// an error code, yet it reads back as -7.
TEST(CompressParams, SettingsClampCheckOrRefuse) {
  struct Case {
    P id;
    int value;
    std::size_t result;  // or an error
    // For a refused value this is what the set held before the call: window_log 9 is an error and
    // the field still reads 0.
    int read_back;
  };
  // Errors share the size_t return with ordinary results: the code is subtracted from zero and
  // wraps to the very top of the range. That lets one column hold either an accepted value or an
  // error.
  const std::size_t out_of_bound = std::size_t{0} - static_cast<std::size_t>(ErrorCode::parameter_out_of_bound);
  // Out-of-range values are handled per parameter. Levels, job sizes and worker counts are pulled
  // to the nearest limit (300 workers become 256), window_log and strategy are refused, and
  // target_cblock_size does both: 500 is raised to 1340 while 200000 is an error. Flags collapse
  // to 0 or 1, so a checksum flag of 7 is stored as 1.
  const Case cases[] = {
      {P::compression_level, 0, 3, 3},
      {P::compression_level, -200000, 0, -131072},
      {P::compression_level, 30, 22, 22},
      {P::compression_level, -7, 0, -7},
      {P::window_log, 9, out_of_bound, 0},
      {P::window_log, 0, 0, 0},
      {P::window_log, 23, 23, 23},
      {P::target_cblock_size, 500, 1340, 1340},
      {P::target_cblock_size, 200000, out_of_bound, 0},
      {P::job_size, 1, 524288, 524288},
      {P::job_size, 2147483647, 1073741824, 1073741824},
      {P::rsyncable, 5, 1, 1},
      {P::dict_id_flag, 0, 0, 0},
      {P::checksum_flag, 7, 1, 1},
      {P::src_size_hint, -1, out_of_bound, 0},
      {P::strategy, 10, out_of_bound, 0},
      {P::max_block_size, 1023, out_of_bound, 0},
      {P::nb_workers, 300, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("parameter " + std::to_string(static_cast<int>(c.id)) + " = " + std::to_string(c.value));
    // A new set for each row keeps an earlier setting from showing up in a later read-back.
    BRISK_Compressor_params* p = BRISK_createCompressorParams();
    EXPECT_EQ(BRISK_CompressorParams_setParameter(p, c.id, c.value), c.result);
    int v = -1;
    ASSERT_EQ(BRISK_CompressorParams_getParameter(p, c.id, &v), 0u);
    if (c.id != P::dict_id_flag || c.result == 0) {
      EXPECT_EQ(v, c.read_back);
    }
    BRISK_freeCompressorParams(p);
  }
  BRISK_Compressor_params* p = BRISK_createCompressorParams();
  // An id outside the enumeration is reported as unsupported, not as out of bound, and leaves the
  // set at its default level of 3.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_CompressorParams_setParameter(p, static_cast<P>(1003), 1)),
            ErrorCode::unsupported_parameter);
  int level = 0;
  BRISK_CompressorParams_getParameter(p, P::compression_level, &level);
  EXPECT_EQ(level, 3);
  // Hooks named in the set are for contexts; the set itself was not made
  // with them and must not be released through them.
  static int hook_frees = 0;
  // Lambdas without captures convert to the plain function pointers the hooks need. This is why
  // hook_frees is static: the release lambda can then change it without capturing it.
  p->allocator = AllocatorHooks{[](void*, std::size_t n) { return std::malloc(n); },
                                [](void*, void* q) { ++hook_frees; std::free(q); }, nullptr};
  EXPECT_EQ(BRISK_freeCompressorParams(p), 0u);
  EXPECT_EQ(hook_frees, 0);
  EXPECT_EQ(BRISK_freeCompressorParams(nullptr), 0u);
}

TEST(CompressParams, LevelsAndAdjustment) {
  struct Case {
    const char* name;
    int level;
    std::uint64_t size;  // 0: unknown
    std::size_t dict;
    // Field order: window_log, chain_log, hash_log, search_log, min_match, target_length,
    // strategy.
    CompressionParams expected;
  };
  // A known size shrinks the window to the smallest power of two that holds the input: 1000 bytes
  // need 2^10 = 1024, and 10000 bytes need 2^14 = 16384. Negative levels carry their magnitude in
  // target_length, so -7 gives 7 and -400000 is first limited to -131072.
  const Case cases[] = {
      {"-7, unknown size", -7, 0, 0, {19, 12, 13, 1, 6, 7, 1}},
      {"1, unknown size", 1, 0, 0, {19, 13, 14, 1, 7, 0, 1}},
      {"19, unknown size", 19, 0, 0, {23, 24, 22, 7, 3, 256, 9}},
      {"19 at 1000 bytes", 19, 1000, 0, {10, 11, 11, 8, 3, 256, 9}},
      {"3 at 10000 bytes", 3, 10000, 0, {14, 14, 15, 2, 4, 0, 2}},
      {"below the lowest level", -400000, 0, 0, {19, 12, 13, 1, 6, 131072, 1}},
      {"1 at 100 bytes: tables follow the 7-bit source, the window stays 10", 1, 100, 0, {10, 7, 8, 1, 5, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompressionParams got = BRISK_getCParams(c.level, c.size, c.dict);
    EXPECT_TRUE(same(got, c.expected)) << got.window_log << " " << got.chain_log << " " << got.hash_log << " "
                                       << got.search_log << " " << got.min_match << " " << got.target_length
                                       << " " << got.strategy;
  }
  // A window_log of 40 is beyond what is supported, and the adjustment lowers it to 31 instead of
  // failing.
  CompressionParams wide{40, 14, 15, 1, 5, 0, 1};
  EXPECT_EQ(BRISK_adjustCParams(wide, 0, 0).window_log, 31u);
  // An unknown size with a dictionary counts as dictionary + 499 bytes.
  EXPECT_EQ(BRISK_getCParams(1, 0, 1000).window_log, 14u);
}

TEST(CompressParams, BoundAndEstimates) {
  // An empty input still needs room for a frame. At 131072 bytes the allowance is 1/256 of the
  // input: 131072 + 512 = 131584.
  EXPECT_EQ(BRISK_compressBound(0), 64u);
  EXPECT_EQ(BRISK_compressBound(131072), 131584u);
  // For an input too large to bound, the result is an error code in the same size_t, so it has to
  // be tested before it is used as a buffer size.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressBound(0xFF00FF00FF00FF00ull)), ErrorCode::src_size_wrong);
  std::size_t previous = 0;
  // Estimates may stay equal but not shrink as the level rises, so memory sized for one level also
  // covers the levels from 1 up to it. Level 1 has no predecessor and only sets the starting
  // value.
  for (int level = 1; level <= 22; ++level) {
    const std::size_t e = BRISK_estimateCompressorSize(level);
    if (level >= 2) {
      EXPECT_GE(e, previous) << "estimate shrank at level " << level;
    }
    previous = e;
  }
  // A static context of the estimated size compresses at that level.
  const std::size_t need = BRISK_estimateCompressorSize(1);
  // Elements of eight bytes give the alignment that static placement demands, and need / 8 + 1 of
  // them cover need bytes even when need is not a multiple of eight.
  std::vector<std::uint64_t> memory(need / 8 + 1);
  BRISK_Compressor* ctx = BRISK_initStaticCompressor(memory.data(), need);
  ASSERT_NE(ctx, nullptr);
  std::vector<std::uint8_t> src(300000, 'x');
  // Every seventh byte takes the low eight bits of its index, which breaks up the run of 'x' so
  // that the input isn't one long repeat.
  for (std::size_t i = 0; i < src.size(); i += 7) src[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> dst(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compressWithCompressor(ctx, dst.data(), dst.size(), src.data(), src.size(), 1);
  EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
  // The context lives in the caller's vector, so freeing it is refused with an error and the
  // vector releases the memory.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_freeCompressor(ctx)), ErrorCode::memory_allocation);
}

TEST(CompressContext, StaticPlacementChecks) {
  alignas(8) static std::uint8_t memory[1 << 16];
  // The array is aligned to 8, so memory + 1 is certain to be misaligned. The reduced size keeps
  // the range inside the array, which leaves alignment as the reason for the refusal.
  EXPECT_EQ(BRISK_initStaticCompressor(memory + 1, sizeof memory - 8), nullptr);
  EXPECT_EQ(BRISK_initStaticCompressor(memory, 64), nullptr);
  EXPECT_EQ(BRISK_initStaticCompressor(nullptr, sizeof memory), nullptr);
  EXPECT_EQ(BRISK_freeCompressor(nullptr), 0u);
  EXPECT_EQ(BRISK_sizeof_Compressor(nullptr), 0u);
  // An allocate hook without a matching release hook is rejected at creation, before a block
  // exists that could not be given back.
  AllocatorHooks half{[](void*, std::size_t n) { return std::malloc(n); }, nullptr, nullptr};
  EXPECT_EQ(BRISK_createCompressor_advanced(half), nullptr);
}

TEST(CompressContext, ParametersDuringAFrame) {
  BRISK_CompStream* z = BRISK_createCompStream();
  std::vector<std::uint8_t> src(1000, 'a');
  std::vector<std::uint8_t> dst(2000);
  OutBuffer ob{dst.data(), dst.size(), 0};
  InBuffer ib{src.data(), src.size(), 0};
  // Taking the first input opens a frame, and the checks below depend on that: from here the
  // checksum flag and the pledged size are fixed, while the level may still change.
  BRISK_compressStream(z, &ob, &ib);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_setParameter(z, P::checksum_flag, 1)), ErrorCode::wrong_stage);
  EXPECT_EQ(BRISK_Compressor_setParameter(z, P::compression_level, 5), 5u);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_setPledgedSrcSize(z, 10)), ErrorCode::wrong_stage);
  // Parameters can't be reset alone while a frame is open. The combined reset is accepted because
  // it abandons the session as well.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_reset(z, ResetScope::parameters)), ErrorCode::wrong_stage);
  EXPECT_EQ(BRISK_Compressor_reset(z, ResetScope::session_and_parameters), 0u);
  BRISK_Compressor* fresh = BRISK_createCompressor();
  // Block-level calls need an explicit begin first; a new context has no frame to continue.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressContinue(fresh, dst.data(), dst.size(), src.data(), 10)),
            ErrorCode::wrong_stage);
  BRISK_freeCompressor(fresh);
  BRISK_freeCompStream(z);
}

TEST(CompressWorkspace, ReservationsAndLazyZeroing) {
  using namespace brisk::detail;
  alignas(64) static std::uint8_t memory[4096];
  Workspace ws;
  workspace_init(&ws, memory, sizeof memory, true);
  // A request for zero bytes returns null without counting as a failure, so alloc_failed, not the
  // pointer, tells whether a reservation failed.
  EXPECT_EQ(workspace_reserve_object(&ws, 0), nullptr);
  EXPECT_EQ(ws.alloc_failed, 0);
  void* object = workspace_reserve_object(&ws, 100);
  ASSERT_NE(object, nullptr);
  auto* table = static_cast<std::uint8_t*>(workspace_reserve_table(&ws, 1024));
  ASSERT_NE(table, nullptr);
  // Reservations go in phases, and objects must come before tables. The late request fails
  // although plenty of space is left, and it sets alloc_failed.
  EXPECT_EQ(workspace_reserve_object(&ws, 8), nullptr) << "an object after a table";
  EXPECT_EQ(ws.alloc_failed, 1);
  workspace_clear(&ws);
  // Dirties the space between the clear and the next reservation, so the zero read below can only
  // come from workspace_clean_tables. The old pointer is still usable because the arena is a
  // static array.
  std::memset(table, 0xAB, 1024);
  table = static_cast<std::uint8_t*>(workspace_reserve_table(&ws, 1024));
  workspace_clean_tables(&ws);
  EXPECT_EQ(table[0], 0);
  // Cleaned once, the same tables are not zeroed again after a clear.
  table[5] = 7;
  workspace_clear(&ws);
  table = static_cast<std::uint8_t*>(workspace_reserve_table(&ws, 1024));
  workspace_clean_tables(&ws);
  EXPECT_EQ(table[5], 7);
  // A buffer over former table space makes that space unknown again.
  workspace_clear(&ws);
  // The 100-byte object survives workspace_clear, so at most 4096 - 100 = 3996 bytes are free and
  // a request for 4032 can't be met.
  auto* buffer = static_cast<std::uint8_t*>(workspace_reserve_buffer(&ws, 4096 - 64));
  EXPECT_EQ(buffer, nullptr) << "more than the free space";
  EXPECT_EQ(ws.alloc_failed, 1);
  workspace_clear(&ws);
  // This kind of memory is zeroed when first handed out and keeps its contents after that, so code
  // that reserves it again must cope with old values, such as the 9 written below.
  auto* once = static_cast<std::uint8_t*>(workspace_reserve_aligned_init_once(&ws, 100));
  ASSERT_NE(once, nullptr);
  EXPECT_EQ(once[99], 0);
  once[3] = 9;
  workspace_clear(&ws);
  once = static_cast<std::uint8_t*>(workspace_reserve_aligned_init_once(&ws, 100));
  EXPECT_EQ(once[3], 9) << "init-once memory is zeroed only the first time";
}

}  // namespace

namespace {

// An allocator that counts calls and can be told to run out. Its hooks carry a pointer to the
// object itself, so it must stay in place and outlive each context made with them.
struct CountingHeap {
  int allocations = 0;
  int frees = 0;
  int fail_after = -1;  // allocations allowed before failing; -1: never fail

  static void* allocate(void* opaque, std::size_t size) {
    auto* self = static_cast<CountingHeap*>(opaque);
    // A refused request returns before the counter moves, so allocations counts only granted
    // requests and can be compared with frees. With fail_after = 1 the first request passes (0 <
    // 1) and the second gets null.
    if (self->fail_after >= 0 && self->allocations >= self->fail_after) return nullptr;
    ++self->allocations;
    return std::malloc(size);
  }
  static void release(void* opaque, void* p) {
    // A release of null is counted as well, so it would upset the balance the tests check at the
    // end.
    ++static_cast<CountingHeap*>(opaque)->frees;
    std::free(p);
  }
  AllocatorHooks hooks() { return AllocatorHooks{allocate, release, this}; }
};

TEST(CompressMemory, EveryAllocationIsReturnedAndTheArenaIsReused) {
  CountingHeap heap;
  BRISK_Compressor* ctx = BRISK_createCompressor_advanced(heap.hooks());
  ASSERT_NE(ctx, nullptr);
  std::vector<std::uint8_t> src(200000);
  // The value climbs by one about every 4.6 bytes and wraps at 256, giving short runs in a pattern
  // that repeats every 8192 bytes.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 7) >> 5);
  std::vector<std::uint8_t> dst(BRISK_compressBound(src.size()));
  for (int round = 0; round < 5; ++round) {
    ASSERT_FALSE(BRISK_isError(BRISK_compressWithCompressor(ctx, dst.data(), dst.size(), src.data(), src.size(), 1)));
  }
  EXPECT_EQ(heap.allocations, 2) << "the record and one arena, kept across frames";
  // Far smaller frames: after more than 128 oversized resets the arena shrinks.
  const std::size_t big = BRISK_sizeof_Compressor(ctx);
  // 130 rounds are just enough to pass the threshold of 128; with fewer rounds than that the large
  // arena would be kept.
  for (int round = 0; round < 130; ++round) {
    BRISK_compressWithCompressor(ctx, dst.data(), dst.size(), src.data(), 300, 1);
  }
  EXPECT_LT(BRISK_sizeof_Compressor(ctx), big);
  EXPECT_EQ(BRISK_freeCompressor(ctx), 0u);
  EXPECT_EQ(heap.allocations, heap.frees);
}

TEST(CompressMemory, FailedReservationsReportAndLeaveNoFrameBegun) {
  CountingHeap heap;
  heap.fail_after = 1;  // the record only; the arena cannot be had
  BRISK_Compressor* ctx = BRISK_createCompressor_advanced(heap.hooks());
  ASSERT_NE(ctx, nullptr);
  std::vector<std::uint8_t> src(5000, 'z');
  std::vector<std::uint8_t> dst(BRISK_compressBound(src.size()));
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressWithCompressor(ctx, dst.data(), dst.size(), src.data(), src.size(), 1)),
            ErrorCode::memory_allocation);
  // The failed start must not leave the context looking as if a frame were open, or this call
  // would go on to compress without an arena behind it.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressContinue(ctx, dst.data(), dst.size(), src.data(), src.size())),
            ErrorCode::wrong_stage);
  // The same context is used again without a reset: once memory can be had, the next frame has to
  // succeed and decode to the right length.
  heap.fail_after = -1;
  const std::size_t n = BRISK_compressWithCompressor(ctx, dst.data(), dst.size(), src.data(), src.size(), 1);
  ASSERT_FALSE(BRISK_isError(n));
  std::vector<std::uint8_t> back(src.size());
  EXPECT_EQ(BRISK_decompress(back.data(), back.size(), dst.data(), n), src.size());
  BRISK_freeCompressor(ctx);
  EXPECT_EQ(heap.allocations, heap.frees);

  // A static context whose memory holds the fixed objects but not a
  // frame's tables: refused, then a frame that fits still works.
  const std::size_t small_need = BRISK_estimateCompressorSize_usingCParams(BRISK_getCParams(1, 1000, 0));
  std::vector<std::uint64_t> memory(small_need / 8 + 1);
  BRISK_Compressor* fixed = BRISK_initStaticCompressor(memory.data(), small_need);
  ASSERT_NE(fixed, nullptr);
  std::vector<std::uint8_t> large(1 << 20, 'q');
  std::vector<std::uint8_t> large_dst(BRISK_compressBound(large.size()));
  // 1 MiB at level 3 needs more than the fixed memory holds. A static context can't grow, so the
  // result is an allocation error.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_compressWithCompressor(fixed, large_dst.data(), large_dst.size(), large.data(),
                                                            large.size(), 3)),
            ErrorCode::memory_allocation);
  EXPECT_FALSE(BRISK_isError(BRISK_compressWithCompressor(fixed, dst.data(), dst.size(), src.data(), 1000, 1)));
}

}  // namespace

namespace {

// A caller's pool: it knows each block it gave out, and counts the blocks it
// is asked to take back that are not its own (it hands those to free(), where
// every block of this test comes from in the end).
struct TrackedPool {
  // Blocks handed out and not yet returned. Anything left here after the contexts are freed was
  // released through other hooks or leaked.
  std::set<void*> live;
  int allocations = 0;
  int foreign = 0;

  static void* allocate(void* opaque, std::size_t size) {
    auto* self = static_cast<TrackedPool*>(opaque);
    void* p = std::malloc(size);
    if (p != nullptr) {
      self->live.insert(p);
      ++self->allocations;
    }
    return p;
  }
  static void release(void* opaque, void* p) {
    // Null is ignored here, so releasing an absent block does not count as foreign.
    if (p == nullptr) return;
    auto* self = static_cast<TrackedPool*>(opaque);
    // erase returns the number of entries removed, so 0 means that the pointer is not among this
    // pool's live blocks.
    if (self->live.erase(p) == 0) ++self->foreign;
    std::free(p);
  }
  AllocatorHooks hooks() { return AllocatorHooks{allocate, release, this}; }
};

// Repeatable text-like data: the same n and seed give the same bytes, because the unsigned
// arithmetic wraps in a defined way.
std::vector<std::uint8_t> sample(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<std::uint8_t>("abcdefgh ,."[(x >> 16) % 11]);
    // The top four bits range from 0 to 15, so about 9 in 16 bytes repeat the one 64 positions
    // back. That gives the compressor matches to find while the rest stays irregular.
    if (i >= 64 && (x >> 28) < 9) v[i] = v[i - 64];
  }
  return v;
}

// A copy between contexts made with different hooks: every block goes back
// to the hooks that allocated it, the record and the dictionary copy of the
// destination included, and a destination in caller memory allocates nothing.
TEST(CompressMemory, CopiesBetweenHooksGiveEachBlockBackToItsOwn) {
  enum class Side { c_allocator, pool_a, pool_b, caller_memory };
  struct Case {
    Side dst;
    Side src;
    // Gives the destination one more block of its own, which the copy must not hand to the
    // source's hooks.
    bool dst_dict_copy;  // dst holds a dictionary copy of its own
  };
  const Case cases[] = {
      {Side::pool_a, Side::c_allocator, false}, {Side::pool_a, Side::c_allocator, true},
      {Side::c_allocator, Side::pool_b, false}, {Side::c_allocator, Side::pool_b, true},
      {Side::pool_a, Side::pool_b, true},       {Side::caller_memory, Side::pool_b, false},
  };
  const std::vector<std::uint8_t> src = sample(150000, 1);
  const std::vector<std::uint8_t> first = sample(60000, 2);
  const std::vector<std::uint8_t> dict = sample(6000, 3);
  // Level 3 is also the level the source begins its frame with, so the copied state fits a
  // destination in caller memory.
  const std::size_t need = BRISK_estimateCompressorSize(3);
  for (const Case& c : cases) {
    SCOPED_TRACE("dst " + std::to_string(static_cast<int>(c.dst)) + ", src " + std::to_string(static_cast<int>(c.src)) +
                 (c.dst_dict_copy ? ", dst dictionary copied" : ""));
    // New pools for each case, so blocks and counts don't carry over from the previous one.
    TrackedPool a, b;
    std::vector<std::uint64_t> memory(need / 8 + 1);
    const auto make = [&](Side s) -> BRISK_Compressor* {
      switch (s) {
        case Side::c_allocator: return BRISK_createCompressor();
        case Side::pool_a: return BRISK_createCompressor_advanced(a.hooks());
        case Side::pool_b: return BRISK_createCompressor_advanced(b.hooks());
        case Side::caller_memory: return BRISK_initStaticCompressor(memory.data(), need);
      }
      return nullptr;
    };
    BRISK_Compressor* to = make(c.dst);
    BRISK_Compressor* from = make(c.src);
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    if (c.dst_dict_copy) {
      ASSERT_EQ(BRISK_Compressor_loadDictionary(to, dict.data(), dict.size()), 0u);
    }
    std::vector<std::uint8_t> out(BRISK_compressBound(src.size()) + 64);
    std::vector<std::uint8_t> expect(out.size());
    // dst's arena exists before the copy.
    ASSERT_FALSE(BRISK_isError(BRISK_compress2(to, out.data(), out.size(), first.data(), first.size())));
    ASSERT_EQ(BRISK_compressBegin(from, 3), 0u);
    // The copy is taken after the frame has begun and before it has any input, so both contexts
    // stand at the same starting point.
    ASSERT_EQ(BRISK_copyCompressor(to, from, 0), 0u);
    const std::size_t n = BRISK_compressEnd(to, out.data(), out.size(), src.data(), src.size());
    // Both contexts finish the frame from identical state with the same input, so the sizes and
    // bytes must agree, even when the destination had loaded a dictionary of its own.
    const std::size_t m = BRISK_compressEnd(from, expect.data(), expect.size(), src.data(), src.size());
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    ASSERT_EQ(n, m);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), expect.begin()));
    // dst's own next frame, on its own memory.
    ASSERT_FALSE(BRISK_isError(BRISK_compress2(to, out.data(), out.size(), src.data(), src.size())));
    // Counts taken before the contexts are freed; comparing them afterwards shows that freeing
    // requests no new blocks.
    const int a_made = a.allocations;
    const int b_made = b.allocations;
    // The source goes first, so a destination that still relied on the source's memory would be
    // caught when it is freed in turn.
    BRISK_freeCompressor(from);
    BRISK_freeCompressor(to);
    EXPECT_TRUE(a.live.empty()) << a.live.size() << " of pool a's blocks went elsewhere";
    EXPECT_TRUE(b.live.empty()) << b.live.size() << " of pool b's blocks went elsewhere";
    EXPECT_EQ(a.foreign, 0) << "pool a was handed blocks it never gave";
    EXPECT_EQ(b.foreign, 0) << "pool b was handed blocks it never gave";
    EXPECT_EQ(a.allocations, a_made);
    EXPECT_EQ(b.allocations, b_made);
  }
  // The decoder's copy keeps each context's hooks too: dst's record, its
  // dictionary copy and its streaming buffers go back to dst's hooks.
  std::vector<std::uint8_t> frame(BRISK_compressBound(src.size()) + 64);
  const std::size_t fn = BRISK_compress(frame.data(), frame.size(), src.data(), src.size(), 3);
  ASSERT_FALSE(BRISK_isError(fn));
  for (const bool dst_on_pool : {true, false}) {
    SCOPED_TRACE(dst_on_pool ? "decoder: dst on a pool, src on the C allocator" : "decoder: dst on the C allocator, src on a pool");
    // One pool on one side is enough to catch a mix-up in either direction: a pool block released
    // elsewhere stays in live, and a C allocator block sent to the pool raises foreign.
    TrackedPool a;
    BRISK_Decompressor* to = dst_on_pool ? BRISK_createDecompressor_advanced(a.hooks()) : BRISK_createDecompressor();
    BRISK_Decompressor* from = dst_on_pool ? BRISK_createDecompressor() : BRISK_createDecompressor_advanced(a.hooks());
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    ASSERT_EQ(BRISK_Decompressor_loadDictionary(to, dict.data(), dict.size()), 0u);
    ASSERT_EQ(BRISK_Decompressor_loadDictionary(from, dict.data(), dict.size()), 0u);
    ASSERT_EQ(BRISK_decompressBegin(from), 0u);
    BRISK_copyDecompressor(to, from);
    // Both contexts must decode the whole frame after the copy, which also makes each of them
    // allocate its streaming buffers before the release checks.
    for (BRISK_Decompressor* d : {to, from}) {
      std::vector<std::uint8_t> back(src.size());
      OutBuffer ob{back.data(), back.size(), 0};
      InBuffer ib{frame.data(), fn, 0};
      std::size_t r = 1;
      // Zero means the frame is complete. Starting r at 1 lets the loop begin, and the limit of
      // 100 steps turns a decoder that makes no progress into a failed check instead of a hang.
      for (int i = 0; i < 100 && r != 0 && !BRISK_isError(r); ++i) r = BRISK_decompressStream(d, &ob, &ib);
      EXPECT_EQ(r, 0u) << BRISK_getErrorName(r);
      EXPECT_TRUE(back == src);
    }
    BRISK_freeDecompressor(from);
    BRISK_freeDecompressor(to);
    EXPECT_TRUE(a.live.empty()) << a.live.size() << " of the pool's blocks went elsewhere";
    EXPECT_EQ(a.foreign, 0) << "the pool was handed blocks it never gave";
  }
}

}  // namespace
