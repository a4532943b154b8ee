// Round trips through prepared dictionaries with data, dictionary and
// parameters chosen by the fuzzer: the dictionary (raw content, or a full
// dictionary whose entropy tables are built from that content) is prepared
// on the heap or in caller memory, at a level or with the dedicated table,
// and frames of the rest of the data are written attached, copied or
// reloaded, in one call and streamed; every frame must decode with the
// dictionary to the data. A prepared dictionary is one block of the size it
// reports: its hooks' one allocation, of the estimate for its parameters
// (row tags added or dropped by an explicit row switch), or the caller's
// memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brisk/brisk_compress.h"
#include "compress/params.h"
#include "dict_fixtures.h"
#include "fuzz_common.h"

namespace {

using namespace brisk;

struct Block {
  std::size_t allocations = 0;
  std::size_t frees = 0;
  std::size_t bytes = 0;
};
void* block_allocate(void* opaque, std::size_t size) {
  auto* b = static_cast<Block*>(opaque);
  ++b->allocations;
  b->bytes += size;
  return std::malloc(size);
}
void block_free(void* opaque, void* p) {
  ++static_cast<Block*>(opaque)->frees;
  std::free(p);
}

bool lazy_family(std::uint32_t s) {
  return s >= static_cast<std::uint32_t>(Strategy::greedy) && s <= static_cast<std::uint32_t>(Strategy::lazy2);
}

// The size a prepared dictionary made by level on the heap must have: the
// estimate for the parameters it is built with (those of the dedicated
// table when it keeps one), with the row tags the row switch adds or drops.
std::size_t expected_size(int level, bool indexed, AutoSwitch rows, std::size_t dict_bytes, DictStorage storage) {
  using detail::getCParams_internal;
  CompressionParams c = getCParams_internal(level, ~std::uint64_t{0}, dict_bytes, ParamDerivationMode::create_comp_dict);
  if (indexed) {
    CompressionParams t = getCParams_internal(level, 0, dict_bytes, ParamDerivationMode::create_comp_dict);
    if (lazy_family(t.strategy)) t.hash_log = std::min(t.hash_log + 2, 30u);
    if (lazy_family(t.strategy) && t.chain_log < t.hash_log && t.chain_log <= 24) c = t;
  }
  const bool automatic_rows = lazy_family(c.strategy) && c.window_log > 14;
  const bool used_rows = rows == AutoSwitch::automatic ? automatic_rows
                                                       : lazy_family(c.strategy) && rows == AutoSwitch::enable;
  const std::size_t tags = ((std::size_t{1} << c.hash_log) + 63) & ~std::size_t{63};
  return BRISK_estimateCompDictSize_advanced(dict_bytes, c, storage) + (used_rows && !automatic_rows ? tags : 0) -
         (automatic_rows && !used_rows ? tags : 0);
}

void round_trip(const std::vector<std::uint8_t>& frame, const std::uint8_t* dict, std::size_t dict_size,
                const std::uint8_t* src, std::size_t size) {
  std::vector<std::uint8_t> out(size + 1);
  BRISK_Decompressor* d = BRISK_createDecompressor();
  const std::size_t n =
      BRISK_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(), dict, dict_size);
  BRISK_freeDecompressor(d);
  brisk_fuzz::require(!BRISK_isError(n) && n == size && (size == 0 || std::memcmp(out.data(), src, size) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int level = static_cast<int>(data[0] % 27) - 4;  // -4 .. 22
  const std::uint8_t how = data[1];
  const std::size_t dict_size = std::min<std::size_t>(size - 6, (std::size_t{data[2]} << 8 | data[3]) % 40000);
  const int policy = data[4] % 4;
  const std::uint8_t rows = data[5] % 3;
  const std::uint8_t* const raw = data + 6;
  const std::uint8_t* const src = raw + dict_size;
  const std::size_t src_size = size - 6 - dict_size;
  // The dictionary's own bytes are often repeated in the frames' input.
  std::vector<std::uint8_t> input(src, src + src_size);
  if ((how & 0x40) != 0 && dict_size > 0) input.insert(input.begin() + static_cast<std::ptrdiff_t>(src_size / 2), raw, raw + dict_size);
  // A full dictionary over the content, its tables reused by the frames'
  // first blocks (when its tables can be built at all).
  std::vector<std::uint8_t> full;
  if ((how & 0x80) != 0 && dict_size >= 8) {
    full = brisk_test::full_dictionary(std::vector<std::uint8_t>(raw, raw + dict_size), 0x5EED, 1, 4, 8);
  }
  const std::uint8_t* const dict = full.empty() ? raw : full.data();
  const DictKind kind = full.empty() ? DictKind::raw_content : DictKind::full_dictionary;
  const std::size_t dict_bytes = full.empty() ? dict_size : full.size();

  const DictStorage storage = (how & 1) != 0 ? DictStorage::by_reference : DictStorage::by_copy;
  const BRISK_CompDict* cd = nullptr;
  BRISK_CompDict* owned = nullptr;
  Block block;
  std::vector<std::uint64_t> workspace;
  if ((how & 6) == 0) {
    const CompressionParams c = BRISK_getCParams(level, input.size(), dict_size);
    workspace.resize(BRISK_estimateCompDictSize_advanced(dict_bytes, c, storage) / 8 + 1);
    cd = BRISK_initStaticCompDict(workspace.data(), workspace.size() * 8, dict, dict_bytes, storage, kind, c);
    brisk_fuzz::require(cd != nullptr);
    brisk_fuzz::require(BRISK_sizeof_CompDict(cd) == workspace.size() * 8);
  } else {
    BRISK_Compressor_params p{};
    BRISK_CompressorParams_reset(&p);
    p.compression_level = level;
    p.enable_indexed_dict = (how & 2) != 0 ? 1 : 0;
    p.row_match_finder = static_cast<AutoSwitch>(rows);
    owned = BRISK_createCompDict_advanced2(dict, dict_bytes, storage, kind, &p,
                                           AllocatorHooks{block_allocate, block_free, &block});
    brisk_fuzz::require(owned != nullptr);
    brisk_fuzz::require(block.allocations == 1 && block.bytes == BRISK_sizeof_CompDict(owned));
    brisk_fuzz::require(BRISK_sizeof_CompDict(owned) ==
                        expected_size(level, p.enable_indexed_dict != 0, p.row_match_finder, dict_bytes, storage));
    cd = owned;
  }

  BRISK_Compressor* ctx = BRISK_createCompressor();
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::dict_attach_policy, policy);
  std::vector<std::uint8_t> frame(BRISK_compressBound(input.size()) + 64);
  const std::size_t n =
      BRISK_compress_usingCompDict(ctx, frame.data(), frame.size(), input.data(), input.size(), cd);
  brisk_fuzz::require(!BRISK_isError(n));
  frame.resize(n);
  round_trip(frame, dict, dict_bytes, input.data(), input.size());

  // Streamed with an unknown size, in pieces.
  BRISK_Compressor_reset(ctx, ResetScope::session_and_parameters);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(ctx, BRISK_cParameter::dict_attach_policy, policy);
  BRISK_Compressor_refCompDict(ctx, cd);
  frame.assign(BRISK_compressBound(input.size()) + 64, 0);
  OutBuffer ob{frame.data(), frame.size(), 0};
  const std::size_t piece = 1 + (how >> 3) * 97;
  for (std::size_t at = 0; at < input.size();) {
    InBuffer ib{input.data() + at, std::min(piece, input.size() - at), 0};
    brisk_fuzz::require(!BRISK_isError(BRISK_streamCompressStep(ctx, &ob, &ib, StreamDirective::continue_frame)));
    at += ib.pos;
  }
  InBuffer none{nullptr, 0, 0};
  for (std::size_t r = 1; r != 0;) {
    r = BRISK_streamCompressStep(ctx, &ob, &none, StreamDirective::end);
    brisk_fuzz::require(!BRISK_isError(r));
  }
  frame.resize(ob.pos);
  round_trip(frame, dict, dict_bytes, input.data(), input.size());

  BRISK_freeCompressor(ctx);
  BRISK_freeCompDict(owned);
  brisk_fuzz::require(block.frees == block.allocations);
  return 0;
}
