// The compressor allocates only through its context's hooks, and nothing
// at all in a context placed in caller memory: every C allocator call of
// the process is counted around each compression, at every level, one-shot
// and streamed, and the hooks' own calls apart. A warm context's next frame
// allocates nothing, however many blocks it holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "counting_allocator.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

struct HookCounts {
  std::size_t allocations = 0;
  std::size_t frees = 0;
};

void* hook_allocate(void* opaque, std::size_t size) {
  ++static_cast<HookCounts*>(opaque)->allocations;
  const bool was = counting_allocator::counting;
  counting_allocator::counting = false;  // the hook's own memory is the caller's business
  void* p = std::malloc(size);
  counting_allocator::counting = was;
  return p;
}
void hook_free(void* opaque, void* p) {
  ++static_cast<HookCounts*>(opaque)->frees;
  std::free(p);
}

void keep_alive(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// C allocator calls made by f.
template <class F>
std::size_t counted(F&& f) {
  counting_allocator::calls = 0;
  counting_allocator::counting = true;
  f();
  counting_allocator::counting = false;
  return counting_allocator::calls;
}

std::size_t one_shot(BRISK_Compressor* z, const Bytes& src, Bytes& out) {
  return BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
}

std::size_t streamed(BRISK_Compressor* z, const Bytes& src, Bytes& out) {
  OutBuffer ob{out.data(), out.size(), 0};
  std::size_t pos = 0;
  while (pos < src.size()) {
    InBuffer ib{src.data() + pos, std::min<std::size_t>(50000, src.size() - pos), 0};
    const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame);
    if (BRISK_isError(r)) return r;
    pos += ib.pos;
  }
  InBuffer none{nullptr, 0, 0};
  for (;;) {
    const std::size_t r = BRISK_streamCompressStep(z, &ob, &none, StreamDirective::end);
    if (BRISK_isError(r)) return r;
    if (r == 0) return ob.pos;
  }
}

std::vector<int> levels() {
  std::vector<int> l = {-7, -1};
  for (int level = 1; level <= BRISK_maxCLevel(); ++level) l.push_back(level);
  return l;
}

TEST(CompressAllocations, HookedContextsAllocateOnlyThroughTheirHooks) {
#ifdef QLIX_TEST_ALLOCATOR_OWNED
  GTEST_SKIP() << "the sanitizer owns the C allocator";
#endif
  // The counter sees the process's allocations at all.
  ASSERT_GT(counted([] { std::vector<int> v(100); keep_alive(v.data()); }), 0u);
  const Bytes src = brisk_test::text_like(600000, 3);  // several blocks
  Bytes out(BRISK_compressBound(src.size()) + 64);
  for (const int level : levels()) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE("level " + std::to_string(level) + (stream ? ", streamed" : ", one-shot"));
      HookCounts hooks;
      BRISK_Compressor* z = nullptr;
      EXPECT_EQ(counted([&] { z = BRISK_createCompressor_advanced(AllocatorHooks{hook_allocate, hook_free, &hooks}); }),
                0u);
      ASSERT_NE(z, nullptr);
      BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
      BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
      std::size_t n = 0;
      EXPECT_EQ(counted([&] { n = stream ? streamed(z, src, out) : one_shot(z, src, out); }), 0u);
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      EXPECT_GT(hooks.allocations, 0u);
      // The next frame of the same shape: its memory was reserved once.
      const std::size_t before = hooks.allocations;
      EXPECT_EQ(counted([&] { n = stream ? streamed(z, src, out) : one_shot(z, src, out); }), 0u);
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      EXPECT_EQ(hooks.allocations, before);
      EXPECT_EQ(counted([&] { BRISK_freeCompressor(z); }), 0u);
      EXPECT_EQ(hooks.allocations, hooks.frees);
    }
  }
}

// The same with a dictionary loaded into the context, a prepared one made
// with the hooks, sub-blocks to a target size and the post-block splitter:
// none of them reaches the C allocator, and a warm context's next frame
// allocates nothing.
TEST(CompressAllocations, DictionariesSubBlocksAndTheSplitterAllocateOnlyThroughTheHooks) {
#ifdef QLIX_TEST_ALLOCATOR_OWNED
  GTEST_SKIP() << "the sanitizer owns the C allocator";
#endif
  const Bytes dict = brisk_test::text_like(30000, 5);
  const Bytes src = brisk_test::text_like(400000, 6);
  Bytes out(BRISK_compressBound(src.size()) + 64);
  enum class Kind { loaded_dict, prepared_dict, sub_blocks, splitter };
  for (const Kind kind : {Kind::loaded_dict, Kind::prepared_dict, Kind::sub_blocks, Kind::splitter}) {
    for (const int level : {-1, 1, 3, 5, 7, 12, 16, 19, 22}) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " level " + std::to_string(level) +
                     (stream ? ", streamed" : ", one-shot"));
        HookCounts hooks;
        const AllocatorHooks h{hook_allocate, hook_free, &hooks};
        BRISK_Compressor* z = BRISK_createCompressor_advanced(h);
        ASSERT_NE(z, nullptr);
        BRISK_CompDict* cd = nullptr;
        const std::size_t setup = counted([&] {
          BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
          BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
          switch (kind) {
            case Kind::loaded_dict: BRISK_Compressor_loadDictionary(z, dict.data(), dict.size()); break;
            case Kind::prepared_dict:
              cd = BRISK_createCompDict_advanced(dict.data(), dict.size(), DictStorage::by_copy, DictKind::automatic,
                                                 BRISK_getCParams(level, src.size(), dict.size()), h);
              if (cd != nullptr) BRISK_Compressor_refCompDict(z, cd);
              break;
            case Kind::sub_blocks: BRISK_Compressor_setParameter(z, BRISK_cParameter::target_cblock_size, 1340); break;
            case Kind::splitter: BRISK_Compressor_setParameter(z, BRISK_cParameter::post_block_splitter, 1); break;
          }
        });
        EXPECT_EQ(setup, 0u);
        if (kind == Kind::prepared_dict) {
          ASSERT_NE(cd, nullptr);
        }
        std::size_t n = 0;
        EXPECT_EQ(counted([&] { n = stream ? streamed(z, src, out) : one_shot(z, src, out); }), 0u);
        ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
        const std::size_t before = hooks.allocations;
        EXPECT_EQ(counted([&] { n = stream ? streamed(z, src, out) : one_shot(z, src, out); }), 0u);
        ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
        EXPECT_EQ(hooks.allocations, before) << "the next frame's memory was reserved once";
        EXPECT_EQ(counted([&] {
                    BRISK_freeCompressor(z);
                    BRISK_freeCompDict(cd);
                  }),
                  0u);
        EXPECT_EQ(hooks.allocations, hooks.frees);
      }
    }
  }
}

TEST(CompressAllocations, ContextsInCallerMemoryNeverAllocate) {
#ifdef QLIX_TEST_ALLOCATOR_OWNED
  GTEST_SKIP() << "the sanitizer owns the C allocator";
#endif
  const Bytes src = brisk_test::text_like(300000, 4);
  Bytes out(BRISK_compressBound(src.size()) + 64);
  for (const int level : levels()) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE("level " + std::to_string(level) + (stream ? ", streamed" : ", one-shot"));
      const std::size_t need = stream ? BRISK_estimateCompStreamSize(level) : BRISK_estimateCompressorSize(level);
      std::vector<std::uint64_t> memory(need / 8 + 1);
      BRISK_Compressor* z = nullptr;
      std::size_t n = 0;
      const std::size_t calls = counted([&] {
        z = stream ? BRISK_initStaticCompStream(memory.data(), need) : BRISK_initStaticCompressor(memory.data(), need);
        if (z == nullptr) return;
        BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
        n = stream ? streamed(z, src, out) : one_shot(z, src, out);
      });
      ASSERT_NE(z, nullptr);
      EXPECT_EQ(calls, 0u);
      ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      Bytes back(src.size());
      out.resize(n);
      EXPECT_EQ(BRISK_decompress(back.data(), back.size(), out.data(), out.size()), src.size());
      EXPECT_EQ(back, src);
      out.resize(BRISK_compressBound(src.size()) + 64);
    }
  }
}

// Threads of the process, from the kernel's own count.
int threads_alive() {
  int n = -1;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
    }
    std::fclose(f);
  }
  return n;
}

// Workers cannot come in with a whole parameter set either: a context in
// caller memory refuses them as the setter does, so a large streamed frame
// of unknown size on it starts no thread and allocates nothing, each time
// the caller re-uses its memory for a new context. A set is refused, as a
// whole, while a CompDict is referenced.
TEST(CompressAllocations, ContextsInCallerMemoryTakeNoWorkersFromAParameterSet) {
  const Bytes src = brisk_test::text_like(2 << 20, 8);  // above the size that gives a frame to workers
  Bytes out(BRISK_compressBound(src.size()) + 64);
  const std::size_t need = BRISK_estimateCompStreamSize(3);
  std::vector<std::uint64_t> memory(need / 8 + 1);
  const int threads_before = threads_alive();
  ASSERT_GT(threads_before, 0);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("re-use " + std::to_string(round));
    BRISK_Compressor* z = BRISK_initStaticCompStream(memory.data(), need);
    ASSERT_NE(z, nullptr);
    BRISK_Compressor_params* p = BRISK_createCompressorParams();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(BRISK_CompressorParams_init(p, 3), 0u);
    ASSERT_FALSE(BRISK_isError(BRISK_CompressorParams_setParameter(p, BRISK_cParameter::checksum_flag, 1)));
    ASSERT_FALSE(BRISK_isError(BRISK_CompressorParams_setParameter(p, BRISK_cParameter::nb_workers, 2)));
    EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_setParametersUsingCompressorParams(z, p)),
              ErrorCode::unsupported_parameter);
    int value = -1;
    ASSERT_EQ(BRISK_Compressor_getParameter(z, BRISK_cParameter::nb_workers, &value), 0u);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(BRISK_Compressor_getParameter(z, BRISK_cParameter::checksum_flag, &value), 0u);
    EXPECT_EQ(value, 0) << "nothing of a refused set is taken";
    std::size_t n = 0;
    const std::size_t calls = counted([&] { n = streamed(z, src, out); });
#ifndef QLIX_TEST_ALLOCATOR_OWNED
    EXPECT_EQ(calls, 0u);
#else
    (void)calls;
#endif
    ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
    EXPECT_LE(threads_alive(), threads_before) << "a context in caller memory started threads";
    Bytes back(src.size());
    EXPECT_EQ(BRISK_decompress(back.data(), back.size(), out.data(), n), src.size());
    EXPECT_EQ(back, src);
    // The same set without workers is taken whole.
    ASSERT_FALSE(BRISK_isError(BRISK_CompressorParams_setParameter(p, BRISK_cParameter::nb_workers, 0)));
    EXPECT_EQ(BRISK_Compressor_setParametersUsingCompressorParams(z, p), 0u);
    ASSERT_EQ(BRISK_Compressor_getParameter(z, BRISK_cParameter::checksum_flag, &value), 0u);
    EXPECT_EQ(value, 1);
    BRISK_freeCompressorParams(p);
  }
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_params* p = BRISK_createCompressorParams();
  ASSERT_EQ(BRISK_CompressorParams_init(p, 5), 0u);
  const Bytes dict = brisk_test::text_like(20000, 9);
  BRISK_CompDict* cd = BRISK_createCompDict(dict.data(), dict.size(), 3);
  ASSERT_NE(cd, nullptr);
  ASSERT_EQ(BRISK_Compressor_refCompDict(z, cd), 0u);
  EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_setParametersUsingCompressorParams(z, p)), ErrorCode::wrong_stage);
  ASSERT_EQ(BRISK_Compressor_refCompDict(z, nullptr), 0u);
  EXPECT_EQ(BRISK_Compressor_setParametersUsingCompressorParams(z, p), 0u);
  BRISK_freeCompressorParams(p);
  BRISK_freeCompDict(cd);
  BRISK_freeCompressor(z);
}

}  // namespace
