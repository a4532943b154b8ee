// The process-wide pools of the compressor's encoder and decoder contexts,
// shared by every codec of the process: a codec borrows a context for one
// stream and gives it back reset.
#pragma once

#include <brisk/brisk.h>
#include <brisk/brisk_compress.h>

#include <cstdint>

#include "drosk/compression/CompressionContextPool.h"

namespace drosk::compression::contexts {

using ::brisk::BRISK_Compressor;
using ::brisk::BRISK_Decompressor;

struct BRISK_Compressor_Creator {
  BRISK_Compressor* operator()() const noexcept;
};
struct BRISK_Compressor_Deleter {
  void operator()(BRISK_Compressor* ctx) const noexcept;
};
struct BRISK_Compressor_Resetter {
  void operator()(BRISK_Compressor* ctx) const noexcept;
};
struct BRISK_Compressor_Sizeof {
  std::size_t operator()(const BRISK_Compressor* ctx) const noexcept;
};
struct BRISK_Decompressor_Creator {
  BRISK_Decompressor* operator()() const noexcept;
};
struct BRISK_Decompressor_Deleter {
  void operator()(BRISK_Decompressor* ctx) const noexcept;
};
struct BRISK_Decompressor_Resetter {
  void operator()(BRISK_Decompressor* ctx) const noexcept;
};
struct BRISK_Decompressor_Sizeof {
  std::size_t operator()(const BRISK_Decompressor* ctx) const noexcept;
};

// Run by a shared pool at its first reuse and every 1024 reuses after:
// resizes the owning stripe pool to the multiplier's share of the
// processors when its multiplier is above 0.
struct BRISK_Compressor_Pool_Callback {
  explicit BRISK_Compressor_Pool_Callback(CompressionCoreLocalContextPoolBase* owner = nullptr) noexcept
      : pool(owner) {}
  void operator()() const;
  CompressionCoreLocalContextPoolBase* pool;
};
struct BRISK_Decompressor_Pool_Callback {
  explicit BRISK_Decompressor_Pool_Callback(CompressionCoreLocalContextPoolBase* owner = nullptr) noexcept
      : pool(owner) {}
  void operator()() const;
  CompressionCoreLocalContextPoolBase* pool;
};

using BRISK_compressor_pool_singleton =
    CompressionCoreLocalContextPool<BRISK_Compressor, BRISK_Compressor_Creator, BRISK_Compressor_Deleter,
                                    BRISK_Compressor_Resetter, BRISK_Compressor_Sizeof,
                                    BRISK_Compressor_Pool_Callback>;
using BRISK_decompressor_pool_singleton =
    CompressionCoreLocalContextPool<BRISK_Decompressor, BRISK_Decompressor_Creator, BRISK_Decompressor_Deleter,
                                    BRISK_Decompressor_Resetter, BRISK_Decompressor_Sizeof,
                                    BRISK_Decompressor_Pool_Callback>;

using BRISK_Compressor_Ref = BRISK_compressor_pool_singleton::Ref;
using BRISK_Decompressor_Ref = BRISK_decompressor_pool_singleton::Ref;

BRISK_compressor_pool_singleton& brisk_compressor_pool();
BRISK_decompressor_pool_singleton& brisk_decompressor_pool();

BRISK_Compressor_Ref getBRISK_Compressor();
BRISK_Decompressor_Ref getBRISK_Decompressor();
// Empty handles already bound to their pool, to be filled later.
BRISK_Compressor_Ref getNULL_BRISK_Compressor();
BRISK_Decompressor_Ref getNULL_BRISK_Decompressor();

std::uint64_t get_brisk_compressor_created_count();
std::uint64_t get_brisk_decompressor_created_count();

// The stripe-count multipliers of the two pools: the process flags
// drosk_brisk_{compressor,decompressor}_pool_stripes_cpu_multiplier
// (default 0: the pools keep 8 stripes), read by the pools' callbacks.
void set_brisk_compressor_pool_stripes_cpu_multiplier(double m) noexcept;
void set_brisk_decompressor_pool_stripes_cpu_multiplier(double m) noexcept;
double brisk_compressor_pool_stripes_cpu_multiplier() noexcept;
double brisk_decompressor_pool_stripes_cpu_multiplier() noexcept;

}  // namespace drosk::compression::contexts
