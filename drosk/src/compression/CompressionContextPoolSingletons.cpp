/*
 * Supplies the function objects that create, free, reset and measure Brisk contexts, and owns the
 * two process-wide pools, one for compressors and one for decompressors, that hand out handles to
 * them. Two flags, which can also be set from code, scale the pools with the machine's
 * concurrency. A flag is only stored when set; the matching callback reads it and resizes its pool
 * when it runs.
 */
#include "drosk/compression/CompressionContextPoolSingletons.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <gflags/gflags.h>

#include "drosk/system/ThreadId.h"
#include "drosk/system/MakeAtLoad.h"

DEFINE_double(drosk_brisk_compressor_pool_stripes_cpu_multiplier, 0,
              "Number of stripes for compression context pool specified as a multiplier of hardware concurrency.");
DEFINE_double(drosk_brisk_decompressor_pool_stripes_cpu_multiplier, 0,
              "Number of stripes for decompression context pool specified as a multiplier of hardware concurrency.");

namespace drosk::compression::contexts {

using namespace ::brisk;

namespace {

constexpr AllocatorHooks kDefaultHooks{nullptr, nullptr, nullptr};

// Leaves the pool's size alone unless the multiplier is above zero, so the flags' default of 0
// means no resizing.
void resizeFor(CompressionCoreLocalContextPoolBase* pool, double multiplier, unsigned cpus) {
  // Written as a negated comparison so that NaN, which compares false with everything, is turned
  // away too.
  if (pool == nullptr || !(multiplier > 0)) return;
  // Rounds up and then limits the result to 1 to 256: 0.5 on 6 CPUs gives 3, 0.1 on 4 gives 1
  // rather than 0, and 4 on 128 gives 256 rather than 512. Clamping before the cast keeps a huge
  // double from overflowing the integer.
  const double wanted = std::ceil(multiplier * double(cpus));
  pool->setSize(std::size_t(std::clamp(wanted, 1.0, 256.0)));
}

}  // namespace

BRISK_Compressor* BRISK_Compressor_Creator::operator()() const noexcept {
  return BRISK_createCompressor_advanced(kDefaultHooks);
}
void BRISK_Compressor_Deleter::operator()(BRISK_Compressor* ctx) const noexcept { BRISK_freeCompressor(ctx); }
void BRISK_Compressor_Resetter::operator()(BRISK_Compressor* ctx) const noexcept {
  // Parameters are reset along with the session, so settings made by one user of a context do not
  // carry over to the next.
  BRISK_Compressor_reset(ctx, ResetScope::session_and_parameters);
}
std::size_t BRISK_Compressor_Sizeof::operator()(const BRISK_Compressor* ctx) const noexcept {
  return BRISK_sizeof_Compressor(ctx);
}

BRISK_Decompressor* BRISK_Decompressor_Creator::operator()() const noexcept {
  return BRISK_createDecompressor_advanced(kDefaultHooks);
}
void BRISK_Decompressor_Deleter::operator()(BRISK_Decompressor* ctx) const noexcept {
  BRISK_freeDecompressor(ctx);
}
void BRISK_Decompressor_Resetter::operator()(BRISK_Decompressor* ctx) const noexcept {
  BRISK_Decompressor_reset(ctx, ResetScope::session_and_parameters);
}
std::size_t BRISK_Decompressor_Sizeof::operator()(const BRISK_Decompressor* ctx) const noexcept {
  return BRISK_sizeof_Decompressor(ctx);
}

namespace {
// Read once, at load.
const unsigned gCpus = available_concurrency();
}  // namespace

// Reads the flag at each call, so a changed multiplier counts from the next call on; the CPU count
// stays the one taken at load.
void BRISK_Compressor_Pool_Callback::operator()() const {
  resizeFor(pool, FLAGS_drosk_brisk_compressor_pool_stripes_cpu_multiplier, gCpus);
}
void BRISK_Decompressor_Pool_Callback::operator()() const {
  resizeFor(pool, FLAGS_drosk_brisk_decompressor_pool_stripes_cpu_multiplier, gCpus);
}

// Made on first use, which every handle's creation is, so a pool outlives
// every codec that holds one of its handles.
BRISK_compressor_pool_singleton& brisk_compressor_pool() {
  static BRISK_compressor_pool_singleton pool(8);
  return pool;
}
DROSK_MAKE_AT_LOAD(brisk_compressor_pool());
BRISK_decompressor_pool_singleton& brisk_decompressor_pool() {
  static BRISK_decompressor_pool_singleton pool(8);
  return pool;
}
DROSK_MAKE_AT_LOAD(brisk_decompressor_pool());

BRISK_Compressor_Ref getBRISK_Compressor() { return brisk_compressor_pool().get(); }
BRISK_Decompressor_Ref getBRISK_Decompressor() { return brisk_decompressor_pool().get(); }
// Null handles come from the pool as well, so asking for one also constructs the pool if nothing
// has done so yet.
BRISK_Compressor_Ref getNULL_BRISK_Compressor() { return brisk_compressor_pool().getNull(); }
BRISK_Decompressor_Ref getNULL_BRISK_Decompressor() { return brisk_decompressor_pool().getNull(); }

std::uint64_t get_brisk_compressor_created_count() { return brisk_compressor_pool().shared().created(); }
std::uint64_t get_brisk_decompressor_created_count() { return brisk_decompressor_pool().shared().created(); }

// Changes the flag only. No pool is touched until the compressor callback runs.
void set_brisk_compressor_pool_stripes_cpu_multiplier(double m) noexcept {
  FLAGS_drosk_brisk_compressor_pool_stripes_cpu_multiplier = m;
}
void set_brisk_decompressor_pool_stripes_cpu_multiplier(double m) noexcept {
  FLAGS_drosk_brisk_decompressor_pool_stripes_cpu_multiplier = m;
}
double brisk_compressor_pool_stripes_cpu_multiplier() noexcept {
  return FLAGS_drosk_brisk_compressor_pool_stripes_cpu_multiplier;
}
double brisk_decompressor_pool_stripes_cpu_multiplier() noexcept {
  return FLAGS_drosk_brisk_decompressor_pool_stripes_cpu_multiplier;
}

}  // namespace drosk::compression::contexts
