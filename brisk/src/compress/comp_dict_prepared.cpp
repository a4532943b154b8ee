// Prepared dictionaries: a dictionary inserted once into a private context's
// match state and block state. Frames search its tables where they lie
// (attached: small or unknown sizes), take a copy of them, or load its
// content afresh when the frame is large enough to deserve its own
// parameters. After creation a prepared dictionary is only read, so any
// number of contexts may use it at once.
#include <algorithm>
#include <new>

#include "compress/context.h"
#include "compress/parallel.h"
#include "compress/params.h"

namespace brisk {

using namespace detail;

struct BRISK_CompDict_s {
  // Holds the loaded tables, the window over the content and the entropy
  // state frames begin with.
  BRISK_Compressor* tables;
  void* copy;  // the content, when kept by copy
  const void* content;
  std::size_t content_size;
  DictKind kind;
  std::uint32_t dict_id;
  int compression_level;
  AllocatorHooks hooks;
  // The content is in the dedicated search table: frames always attach it.
  bool indexed;
  // Whether frames that attach it search their own input by rows (the
  // dedicated table itself is never kept in rows).
  AutoSwitch frame_rows;
  // What it was built from, to tell when a context's dictionary needs
  // building again.
  CompressionParams given_cparams;
  int given_level;
  std::uint32_t given_indexed;
  AutoSwitch given_rows;
  std::uint32_t given_no_dict_id;
  // Placed in the caller's workspace, tables and copy included.
  bool in_caller_memory;
};

namespace {

constexpr std::uint64_t kReloadMinSize = 131072;
constexpr std::size_t kEntropyScratch = 8704;

constexpr std::size_t round8(std::size_t v) { return (v + 7) & ~std::size_t{7}; }

// The largest frame size that still attaches a prepared dictionary of
// each strategy (index: strategy 1..9).
constexpr std::uint64_t kAttachDictSizeLimits[10] = {0, 8192, 16384, 32768, 32768, 32768, 32768, 32768, 8192, 8192};

void free_comp_dict(BRISK_CompDict* cd) {
  const AllocatorHooks hooks = cd->hooks;
  BRISK_freeCompressor(cd->tables);
  if (cd->copy != nullptr) hooks_free(hooks, cd->copy);
  cd->~BRISK_CompDict_s();
  hooks_free(hooks, cd);
}

bool lazy_family(std::uint32_t s) {
  return s >= static_cast<std::uint32_t>(Strategy::greedy) && s <= static_cast<std::uint32_t>(Strategy::lazy2);
}

// Parameters for the dedicated search table: the level's with a larger
// hash table, then the caller's explicit fields. False when the strategy
// or the table sizes do not allow the table.
bool indexed_cparams(const BRISK_Compressor_params& p, std::size_t size, CompressionParams* out) {
  CompressionParams c = getCParams_internal(p.compression_level, 0, size, ParamDerivationMode::create_comp_dict);
  if (lazy_family(c.strategy)) c.hash_log = std::min(c.hash_log + 2, 30u);
  const CompressionParams& e = p.cparams;
  if (e.window_log != 0) c.window_log = e.window_log;
  if (e.chain_log != 0) c.chain_log = e.chain_log;
  if (e.hash_log != 0) c.hash_log = e.hash_log;
  if (e.search_log != 0) c.search_log = e.search_log;
  if (e.min_match != 0) c.min_match = e.min_match;
  if (e.target_length != 0) c.target_length = e.target_length;
  if (e.strategy != 0) c.strategy = e.strategy;
  *out = c;
  return lazy_family(c.strategy) && c.chain_log < c.hash_log && c.chain_log <= 24;
}

// Resolves the parameters a prepared dictionary is built with.
BRISK_Compressor_params comp_dict_params(const BRISK_Compressor_params& given, std::size_t size, bool* indexed,
                                         AutoSwitch* frame_rows) {
  BRISK_Compressor_params p = given;
  *indexed = p.enable_indexed_dict != 0 && indexed_cparams(p, size, &p.cparams);
  if (!*indexed) {
    p.cparams = getCParamsFromCompressorParams(p, kUnknownSize, size, ParamDerivationMode::create_comp_dict);
  }
  *frame_rows = p.row_match_finder;
  if (*frame_rows == AutoSwitch::automatic) {
    const std::uint32_t s = p.cparams.strategy;
    *frame_rows = lazy_family(s) && p.cparams.window_log >= 15 ? AutoSwitch::enable : AutoSwitch::disable;
  }
  if (*indexed) p.row_match_finder = AutoSwitch::disable;  // the dedicated table takes the chain's place
  // The long-distance matcher never indexes a prepared dictionary, and the
  // tables are built on the caller's thread.
  p.enable_long_distance_matching = AutoSwitch::disable;
  p.nb_workers = 0;
  if (p.row_match_finder == AutoSwitch::automatic) {
    const std::uint32_t s = p.cparams.strategy;
    p.row_match_finder = lazy_family(s) && p.cparams.window_log >= 15 ? AutoSwitch::enable : AutoSwitch::disable;
  }
  resolve_switches(&p, p.cparams);
  return p;
}

// Builds the tables of a prepared dictionary whose record, content and
// tables context are in place. `pledged`: the size the tables context is
// begun with (its block buffers follow it; tables and window do not).
std::size_t load_comp_dict(BRISK_CompDict* cd, const BRISK_Compressor_params& given, std::size_t size,
                           std::uint64_t pledged) {
  const BRISK_Compressor_params p = comp_dict_params(given, size, &cd->indexed, &cd->frame_rows);
  std::size_t r = compressBegin_internal(cd->tables, p, pledged, false);
  cd->tables->match_state.indexed_dict = cd->indexed ? 1 : 0;
  if (!is_error(r)) {
    r = insert_dictionary(cd->tables, cd->content, size, cd->kind, TableFillMode::full, TableTarget::for_comp_dict);
  }
  BRISK_TRY(r);
  cd->dict_id = static_cast<std::uint32_t>(r);
  return 0;
}

BRISK_Compressor_params default_params(CompressionParams cparams, AllocatorHooks hooks) {
  BRISK_Compressor_params p{};
  BRISK_CompressorParams_reset(&p);
  p.cparams = cparams;
  p.compression_level = 0;
  p.allocator = hooks;
  return p;
}

BRISK_CompDict* create_for_level(const void* dict, std::size_t size, int level, DictStorage storage) {
  const CompressionParams c = getCParams_internal(level, kUnknownSize, size, ParamDerivationMode::create_comp_dict);
  BRISK_CompDict* cd =
      BRISK_createCompDict_advanced(dict, size, storage, DictKind::automatic, c, AllocatorHooks{nullptr, nullptr, nullptr});
  if (cd != nullptr) cd->compression_level = level == 0 ? kDefaultCLevel : level;
  return cd;
}

// Takes over the prepared dictionary's tables, window and entropy state.
void copy_tables(BRISK_Compressor* ctx, const BRISK_CompDict* cd) {
  const MatchState* src = &cd->tables->match_state;
  // The fast strategies' entries carry a tag beside the index, which the
  // context's plain tables drop; their slots are the same.
  const bool tagged = src->params.strategy == static_cast<std::uint32_t>(Strategy::fast) ||
                      src->params.strategy == static_cast<std::uint32_t>(Strategy::doubleFast);
  copy_match_tables(ctx, *src, tagged);
  ctx->match_state.force_non_contiguous = src->force_non_contiguous;
  *ctx->prev_block = *cd->tables->prev_block;
}

// The frame keeps its own tables and searches the dictionary's in place,
// its indices placed directly below the dictionary's end.
std::size_t attach(BRISK_Compressor* ctx, const BRISK_CompDict* cd, const BRISK_Compressor_params& params,
                   std::uint64_t pledged, bool buffered) {
  const MatchState* const d = &cd->tables->match_state;
  BRISK_Compressor_params p = params;
  CompressionParams c = d->params;
  if (cd->indexed) c.hash_log = std::max(c.hash_log - 2, 6u);
  c = adjust_cparams(c, pledged, 0, ParamDerivationMode::attach_dict, cd->frame_rows);
  c.window_log = params.cparams.window_log;
  p.cparams = c;
  p.row_match_finder = cd->frame_rows;
  BRISK_TRY(compressBegin_internal(ctx, p, pledged, buffered));
  const auto dict_end = static_cast<std::uint32_t>(d->window.next_src - d->window.base);
  if (dict_end != d->window.dict_limit) {
    MatchWindow& w = ctx->match_state.window;
    if (w.dict_limit < dict_end) {
      w.next_src = w.base + dict_end;
      w.low_limit = w.dict_limit = dict_end;
    }
    ctx->match_state.attached_dict = d;
    ctx->match_state.loaded_dict_end = w.dict_limit;
    ctx->match_state.next_to_update = w.dict_limit;
  }
  *ctx->prev_block = *cd->tables->prev_block;
  ctx->dict_id = cd->dict_id;
  ctx->dict_content_size = cd->content_size;
  return 0;
}

unsigned ceil_log2(std::uint64_t v) { return v < 2 ? 1 : static_cast<unsigned>(std::bit_width(v - 1)); }

}  // namespace

namespace detail {

bool comp_dict_made_with(const BRISK_CompDict* cd, const BRISK_Compressor_params& p) {
  const CompressionParams& a = cd->given_cparams;
  const CompressionParams& b = p.cparams;
  return a.window_log == b.window_log && a.chain_log == b.chain_log && a.hash_log == b.hash_log &&
         a.search_log == b.search_log && a.min_match == b.min_match && a.target_length == b.target_length &&
         a.strategy == b.strategy && cd->given_level == p.compression_level &&
         cd->given_indexed == p.enable_indexed_dict && cd->given_rows == p.row_match_finder &&
         cd->given_no_dict_id == p.fparams.no_dict_id_flag;
}

BRISK_CompDict* create_comp_dict(const void* dict, std::size_t size, DictStorage storage, DictKind kind,
                                 const BRISK_Compressor_params& given, AllocatorHooks hooks, std::size_t* err) {
  *err = BRISK_ERR(memory_allocation);
  if ((hooks.allocate == nullptr) != (hooks.free == nullptr)) return nullptr;
  if (dict == nullptr) size = 0;
  void* mem = hooks_alloc(hooks, sizeof(BRISK_CompDict));
  if (mem == nullptr) return nullptr;
  auto* cd = new (mem) BRISK_CompDict{};
  cd->hooks = hooks;
  cd->kind = kind;
  cd->content = dict;
  cd->content_size = size;
  cd->given_cparams = given.cparams;
  cd->given_level = given.compression_level;
  cd->given_indexed = given.enable_indexed_dict;
  cd->given_rows = given.row_match_finder;
  cd->given_no_dict_id = given.fparams.no_dict_id_flag;
  cd->tables = BRISK_createCompressor_advanced(hooks);
  if (cd->tables == nullptr) {
    free_comp_dict(cd);
    return nullptr;
  }
  if (storage == DictStorage::by_copy && size != 0) {
    cd->copy = hooks_alloc(hooks, size);
    if (cd->copy == nullptr) {
      free_comp_dict(cd);
      return nullptr;
    }
    std::memcpy(cd->copy, dict, size);
    cd->content = cd->copy;
  }
  *err = load_comp_dict(cd, given, size, kUnknownSize);
  if (*err != 0) {
    free_comp_dict(cd);
    return nullptr;
  }
  return cd;
}

DictUse comp_dict_use(std::size_t dict_content_size, int dict_level, std::uint32_t strategy, bool indexed,
                      std::uint64_t pledged, DictAttachPolicy policy, bool force_max_window) {
  const bool unknown = pledged == kUnknownSize;
  const bool use_tables = dict_content_size > 0 &&
                          (unknown || pledged < kReloadMinSize ||
                           pledged < 6 * static_cast<std::uint64_t>(dict_content_size) || dict_level == 0) &&
                          policy != DictAttachPolicy::force_load;
  if (!use_tables) return DictUse::reload;
  return comp_dict_attaches(strategy, indexed, pledged, policy, force_max_window) ? DictUse::attach : DictUse::copy;
}

bool comp_dict_attaches(std::uint32_t strategy, bool indexed, std::uint64_t pledged, DictAttachPolicy policy,
                        bool force_max_window) {
  if (indexed) return true;
  if (force_max_window) return false;
  const bool unknown = pledged == kUnknownSize;
  const std::uint64_t cutoff = kAttachDictSizeLimits[std::min<std::uint32_t>(strategy, 9)];
  if ((unknown || pledged <= cutoff) && policy != DictAttachPolicy::force_copy) return true;
  return !unknown && pledged > cutoff && policy == DictAttachPolicy::force_attach;
}

CompDictFacts comp_dict_facts(const BRISK_CompDict* cd) {
  return CompDictFacts{cd->content_size, cd->compression_level, cd->tables->applied_params.cparams.strategy,
                       cd->indexed, cd->dict_id};
}

std::size_t begin_with_comp_dict(BRISK_Compressor* ctx, const BRISK_CompDict* cd,
                                 const BRISK_Compressor_params& params, std::uint64_t pledged, bool buffered) {
  const BRISK_Compressor_params& own = cd->tables->applied_params;
  const DictUse use = comp_dict_use(cd->content_size, cd->compression_level, own.cparams.strategy, cd->indexed, pledged,
                                    params.dict_attach_policy, params.force_max_window != 0);
  if (use == DictUse::reload) {
    BRISK_TRY(compressBegin_internal(ctx, params, pledged, buffered, cd->content_size));
    const std::size_t id = insert_dictionary(ctx, cd->content, cd->content_size, cd->kind);
    BRISK_TRY(id);
    ctx->dict_id = static_cast<std::uint32_t>(id);
    ctx->dict_content_size = cd->content_size;
    return 0;
  }
  if (use == DictUse::attach) return attach(ctx, cd, params, pledged, buffered);
  // The frame searches the dictionary's tables as its own history.
  BRISK_Compressor_params p = params;
  p.cparams = own.cparams;
  p.cparams.window_log = params.cparams.window_log;
  p.row_match_finder = own.row_match_finder;
  BRISK_TRY(compressBegin_internal(ctx, p, pledged, buffered, 0, TablePolicy::leave_dirty));
  copy_tables(ctx, cd);
  ctx->dict_id = cd->dict_id;
  ctx->dict_content_size = cd->content_size;
  return 0;
}

}  // namespace detail

BRISK_CompDict* BRISK_createCompDict_advanced2(const void* dict, std::size_t size, DictStorage storage,
                                               DictKind kind, const BRISK_Compressor_params* params,
                                               AllocatorHooks hooks) {
  BRISK_Compressor_params p = params != nullptr ? *params : default_params(CompressionParams{}, hooks);
  std::size_t err = 0;
  return create_comp_dict(dict, size, storage, kind, p, hooks, &err);
}

BRISK_CompDict* BRISK_createCompDict_advanced(const void* dict, std::size_t size, DictStorage storage, DictKind kind,
                                              CompressionParams cparams, AllocatorHooks hooks) {
  const BRISK_Compressor_params p = default_params(cparams, hooks);
  return BRISK_createCompDict_advanced2(dict, size, storage, kind, &p, hooks);
}

BRISK_CompDict* BRISK_createCompDict(const void* dict, std::size_t size, int level) {
  return create_for_level(dict, size, level, DictStorage::by_copy);
}

BRISK_CompDict* BRISK_createCompDict_byReference(const void* dict, std::size_t size, int level) {
  return create_for_level(dict, size, level, DictStorage::by_reference);
}

std::size_t BRISK_freeCompDict(BRISK_CompDict* cd) {
  if (cd == nullptr) return 0;
  if (cd->in_caller_memory) return BRISK_ERR(memory_allocation);
  free_comp_dict(cd);
  return 0;
}

const BRISK_CompDict* BRISK_initStaticCompDict(void* workspace, std::size_t workspace_size, const void* dict,
                                               std::size_t size, DictStorage storage, DictKind kind,
                                               CompressionParams cparams) {
  if (workspace == nullptr || (reinterpret_cast<std::uintptr_t>(workspace) & 7) != 0 ||
      workspace_size < sizeof(BRISK_CompDict)) {
    return nullptr;
  }
  if (dict == nullptr) size = 0;
  if (workspace_size < BRISK_estimateCompDictSize_advanced(size, cparams, storage)) return nullptr;
  auto* const start = static_cast<std::uint8_t*>(workspace);
  auto* cd = new (workspace) BRISK_CompDict{};
  cd->in_caller_memory = true;
  cd->kind = kind;
  cd->content = dict;
  cd->content_size = size;
  std::uint8_t* next = start + round8(sizeof(BRISK_CompDict));
  if (storage == DictStorage::by_copy && size != 0) {
    std::memcpy(next, dict, size);
    cd->content = next;
    next += round8(size);
  }
  const BRISK_Compressor_params given = default_params(cparams, AllocatorHooks{nullptr, nullptr, nullptr});
  cd->given_cparams = given.cparams;
  cd->given_level = 0;
  cd->given_indexed = given.enable_indexed_dict;
  cd->given_rows = given.row_match_finder;
  cd->given_no_dict_id = given.fparams.no_dict_id_flag;
  cd->tables = BRISK_initStaticCompressor(next, workspace_size - static_cast<std::size_t>(next - start));
  if (cd->tables == nullptr) return nullptr;
  // The tables context writes no frames: its block buffers are kept at
  // their smallest.
  if (load_comp_dict(cd, given, size, 1) != 0) return nullptr;
  cd->compression_level = 0;
  return cd;
}

std::size_t BRISK_sizeof_CompDict(const BRISK_CompDict* cd) {
  if (cd == nullptr) return 0;
  return sizeof(BRISK_CompDict) + BRISK_sizeof_Compressor(cd->tables) + (cd->copy != nullptr ? cd->content_size : 0);
}

std::size_t BRISK_estimateCompDictSize_advanced(std::size_t dict_size, CompressionParams c, DictStorage storage) {
  const bool rows = c.strategy >= static_cast<std::uint32_t>(Strategy::greedy) &&
                    c.strategy <= static_cast<std::uint32_t>(Strategy::lazy2) && c.window_log > 14;
  // The tables context as a static one begun for the smallest block (what
  // BRISK_initStaticCompDict places), with the chain table always counted.
  EstimateInput est{};
  est.cparams = c;
  est.is_static = true;
  est.use_row_matcher = rows;
  est.pledged_size = 1;
  std::size_t n = round8(sizeof(BRISK_CompDict)) + estimate_compressor_size(est) + 256;
  if (rows) n += std::size_t{4} << c.chain_log;
  n = std::max(n, sizeof(BRISK_CompDict) + kEntropyScratch + 128 + (std::size_t{4} << c.hash_log) +
                      (std::size_t{4} << c.chain_log) + (rows ? ((std::size_t{1} << c.hash_log) + 63) / 64 * 64 : 0));
  if (storage == DictStorage::by_copy) n += round8(dict_size);
  return n;
}

std::size_t BRISK_estimateCompDictSize(std::size_t dict_size, int level) {
  return BRISK_estimateCompDictSize_advanced(
      dict_size, getCParams_internal(level, kUnknownSize, dict_size, ParamDerivationMode::create_comp_dict),
      DictStorage::by_copy);
}

std::uint32_t BRISK_getDictID_fromCompDict(const BRISK_CompDict* cd) { return cd == nullptr ? 0 : cd->dict_id; }

std::size_t BRISK_compressBegin_usingCompDict_advanced(BRISK_Compressor* ctx, const BRISK_CompDict* cd,
                                                       FrameParams fparams, std::uint64_t pledged) {
  if (cd == nullptr) return BRISK_ERR(dictionary_mismatch);
  const bool known = pledged != kUnknownSize;
  CompressionParams c = cd->tables->applied_params.cparams;
  if (known && pledged >= kReloadMinSize && pledged >= 6 * static_cast<std::uint64_t>(cd->content_size) &&
      cd->compression_level != 0) {
    c = getCParams_internal(cd->compression_level, pledged, cd->content_size, ParamDerivationMode::unknown);
  }
  // A window over the whole source, up to 512 KiB.
  if (known) c.window_log = std::max(c.window_log, ceil_log2(std::min<std::uint64_t>(pledged, 524288)));
  BRISK_Compressor_params p = ctx->caller_params;
  p.cparams = c;
  p.fparams = fparams;
  p.compression_level = cd->compression_level;
  p.row_match_finder = AutoSwitch::automatic;
  p.post_block_splitter = AutoSwitch::automatic;
  p.enable_long_distance_matching = AutoSwitch::automatic;
  p.external_repcode_search = AutoSwitch::automatic;
  p.max_block_size = 0;
  p.nb_workers = 0;
  resolve_switches(&p, c);
  return begin_with_comp_dict(ctx, cd, p, pledged, false);
}

std::size_t BRISK_compressBegin_usingCompDict(BRISK_Compressor* ctx, const BRISK_CompDict* cd) {
  return BRISK_compressBegin_usingCompDict_advanced(ctx, cd, FrameParams{0, 0, 0}, kUnknownSize);
}

std::size_t BRISK_compress_usingCompDict_advanced(BRISK_Compressor* ctx, void* dst, std::size_t capacity,
                                                  const void* src, std::size_t size, const BRISK_CompDict* cd,
                                                  FrameParams fparams) {
  BRISK_TRY(BRISK_compressBegin_usingCompDict_advanced(ctx, cd, fparams, size));
  return compressEnd_internal(ctx, dst, capacity, src, size);
}

std::size_t BRISK_compress_usingCompDict(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                         std::size_t size, const BRISK_CompDict* cd) {
  return BRISK_compress_usingCompDict_advanced(ctx, dst, capacity, src, size, cd, FrameParams{1, 0, 0});
}

}  // namespace brisk
