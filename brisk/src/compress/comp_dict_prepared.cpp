// Prepared dictionaries: a dictionary inserted once into a match state and
// a block state of its own, all in one block of memory. Frames search its
// tables where they lie (attached: small or unknown sizes), take a copy of
// them, or load its content afresh when the frame is large enough to
// deserve its own parameters. After creation a prepared dictionary is only read, so any
// number of contexts may use it at once.
#include <algorithm>
#include <new>

#include "compress/context.h"
#include "compress/parallel.h"
#include "compress/params.h"
#include "compress/window.h"
#include "match/row.h"

namespace brisk {

using namespace detail;

// One block of memory laid out as a Workspace: this record first, then the
// content when kept by copy and the entropy scratch (objects), the hash
// and chain tables, and the row tags (aligned memory) at the top.
struct BRISK_CompDict_s {
  const void* dict_content;  // the copy in the workspace, or the caller's buffer
  std::size_t dict_content_size;
  DictKind dict_content_type;
  void* entropy_scratch;
  // The entropy tables and repeat offsets frames begin with.
  BlockState block_state;
  // The loaded tables and the window over the content.
  MatchState match_state;
  Workspace workspace;
  AllocatorHooks hooks;
  std::uint32_t dict_id;
  int compression_level;  // 0: made from explicit parameters
  // Resolved: whether the frames that use it (and its own tables, for
  // greedy, lazy and lazy2) search by rows.
  AutoSwitch row_match_finder;
  // The content is in the dedicated search table: frames always attach it.
  bool indexed;
  // The parameters its tables were built with, switches resolved.
  BRISK_Compressor_params params;
  // What it was built from, to tell when a context's dictionary needs
  // building again.
  CompressionParams given_cparams;
  int given_level;
  std::uint32_t given_indexed;
  AutoSwitch given_rows;
  std::uint32_t given_no_dict_id;
};

namespace {

constexpr std::uint64_t kReloadMinSize = 131072;
constexpr std::size_t kEntropyScratch = 8704;

constexpr std::size_t round8(std::size_t v) { return (v + 7) & ~std::size_t{7}; }
constexpr std::size_t round64(std::size_t v) { return (v + 63) & ~std::size_t{63}; }

// The largest frame size that still attaches a prepared dictionary of
// each strategy (index: strategy 1..9).
constexpr std::uint64_t kAttachDictSizeLimits[10] = {0, 8192, 16384, 32768, 32768, 32768, 32768, 32768, 8192, 8192};

bool lazy_family(std::uint32_t s) {
  return s >= static_cast<std::uint32_t>(Strategy::greedy) && s <= static_cast<std::uint32_t>(Strategy::lazy2);
}

// The tables a prepared dictionary keeps: rows for greedy, lazy and lazy2
// with the row switch on, a chain for the dedicated search table or for
// every strategy but fast that does not search rows.
bool comp_dict_rows(const CompressionParams& c, AutoSwitch rows) {
  return lazy_family(c.strategy) && rows == AutoSwitch::enable;
}
bool comp_dict_chain(const CompressionParams& c, bool rows, bool indexed) {
  return indexed || (c.strategy != static_cast<std::uint32_t>(Strategy::fast) && !rows);
}

// The workspace of a prepared dictionary: the record, the entropy scratch,
// room for aligning the tables, the hash and chain tables, the row tags
// when it searches rows and the content when copied. The chain table is
// counted whether or not the strategy keeps one, so that a dictionary is
// the size its estimate gives.
std::size_t comp_dict_workspace_size(std::size_t dict_size, const CompressionParams& c, DictStorage storage,
                                     bool rows) {
  return sizeof(BRISK_CompDict) + kEntropyScratch + 128 + (std::size_t{4} << c.hash_log) +
         (std::size_t{4} << c.chain_log) + (rows ? round64(std::size_t{1} << c.hash_log) : 0) +
         (storage == DictStorage::by_copy ? round8(dict_size) : 0);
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
BRISK_Compressor_params comp_dict_params(const BRISK_Compressor_params& given, std::size_t size, bool* indexed) {
  BRISK_Compressor_params p = given;
  // Without the dedicated table the parameters come from the caller's, as
  // if it had not been asked for.
  CompressionParams for_index{};
  *indexed = p.enable_indexed_dict != 0 && indexed_cparams(p, size, &for_index);
  p.cparams = *indexed ? for_index
                       : getCParamsFromCompressorParams(p, kUnknownSize, size, ParamDerivationMode::create_comp_dict);
  // The long-distance matcher never indexes a prepared dictionary, and the
  // tables are built on the caller's thread. The row switch, when
  // automatic, is on for greedy, lazy and lazy2 with windows of 2^15 or more.
  p.enable_long_distance_matching = AutoSwitch::disable;
  p.nb_workers = 0;
  resolve_switches(&p, p.cparams);
  return p;
}

// The match state of a prepared dictionary, started afresh over its
// workspace: a new window, zeroed tables, zeroed row tags and no salt, so
// that frames find its rows by the unsalted hash.
std::size_t reset_match_state(MatchState* ms, Workspace* ws, const CompressionParams& c, bool rows, bool chain) {
  window_init(&ms->window);
  workspace_mark_tables_dirty(ws);
  ms->hash_log3 = 0;
  ms->lazy_skipping = 0;
  window_clear(&ms->window);
  ms->next_to_update = ms->window.dict_limit;
  ms->loaded_dict_end = 0;
  ms->opt.lit_length_total = 0;
  ms->attached_dict = nullptr;
  workspace_clear_tables(ws);
  ms->hash_table = static_cast<std::uint32_t*>(workspace_reserve_table(ws, std::size_t{4} << c.hash_log));
  ms->chain_table = chain ? static_cast<std::uint32_t*>(workspace_reserve_table(ws, std::size_t{4} << c.chain_log))
                          : nullptr;
  ms->hash_table3 = nullptr;
  if (ws->alloc_failed) return BRISK_ERR(memory_allocation);
  workspace_clean_tables(ws);
  ms->tag_table = nullptr;
  if (rows) {
    const std::size_t tags = std::size_t{1} << c.hash_log;
    ms->tag_table = static_cast<std::uint8_t*>(workspace_reserve_aligned(ws, tags));
    if (ms->tag_table != nullptr) std::memset(ms->tag_table, 0, tags);
    ms->hash_salt = 0;
    ms->hash_salt_entropy = 0;
    ms->row_hash_log = c.hash_log - row_log_of(c.search_log);
  }
  ms->params = c;
  return ws->alloc_failed ? BRISK_ERR(memory_allocation) : 0;
}

// Places the record at the start of `ws` and loads the dictionary into it.
// Null when the workspace is too small or the dictionary is refused.
BRISK_CompDict* init_comp_dict(Workspace* ws, const void* dict, std::size_t size, DictStorage storage, DictKind kind,
                               const BRISK_Compressor_params& given, AllocatorHooks hooks, std::size_t* err) {
  *err = BRISK_ERR(memory_allocation);
  void* const at = workspace_reserve_object(ws, sizeof(BRISK_CompDict));
  if (at == nullptr) return nullptr;
  auto* cd = new (at) BRISK_CompDict{};
  cd->hooks = hooks;
  cd->given_cparams = given.cparams;
  cd->given_level = given.compression_level;
  cd->given_indexed = given.enable_indexed_dict;
  cd->given_rows = given.row_match_finder;
  cd->given_no_dict_id = given.fparams.no_dict_id_flag;
  cd->params = comp_dict_params(given, size, &cd->indexed);
  const CompressionParams& c = cd->params.cparams;
  cd->row_match_finder = cd->params.row_match_finder;
  *err = BRISK_checkCParams(c);
  if (is_error(*err)) return nullptr;
  *err = BRISK_ERR(memory_allocation);
  cd->dict_content = dict;
  if (storage == DictStorage::by_copy && size != 0) {
    void* const copy = workspace_reserve_object(ws, round8(size));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, dict, size);
    cd->dict_content = copy;
  }
  cd->dict_content_size = size;
  cd->dict_content_type = kind;
  cd->entropy_scratch = workspace_reserve_object(ws, kEntropyScratch);
  if (cd->entropy_scratch == nullptr) return nullptr;
  block_state_reset(&cd->block_state);
  const bool rows = comp_dict_rows(c, cd->row_match_finder);
  cd->match_state.indexed_dict = cd->indexed ? 1 : 0;
  *err = reset_match_state(&cd->match_state, ws, c, rows, comp_dict_chain(c, rows, cd->indexed));
  if (is_error(*err)) return nullptr;
  // The workspace as it now stands belongs to the record from here on.
  cd->workspace = *ws;
  const DictLoadTarget t{&cd->block_state, &cd->match_state, &cd->workspace, &cd->params, nullptr, nullptr};
  const std::size_t r = insert_dictionary(t, cd->dict_content, size, kind, TableFillMode::full,
                                          TableTarget::for_comp_dict);
  if (is_error(r)) {
    *err = r;
    return nullptr;
  }
  *err = 0;
  cd->dict_id = static_cast<std::uint32_t>(r);
  return cd;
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
  const MatchState* src = &cd->match_state;
  // The fast strategies' entries carry a tag beside the index, which the
  // context's plain tables drop; their slots are the same.
  const bool tagged = src->params.strategy == static_cast<std::uint32_t>(Strategy::fast) ||
                      src->params.strategy == static_cast<std::uint32_t>(Strategy::doubleFast);
  copy_match_tables(ctx, *src, tagged);
  ctx->match_state.force_non_contiguous = src->force_non_contiguous;
  *ctx->prev_block = cd->block_state;
}

// The frame keeps its own tables and searches the dictionary's in place,
// its indices placed directly below the dictionary's end.
std::size_t attach(BRISK_Compressor* ctx, const BRISK_CompDict* cd, const BRISK_Compressor_params& params,
                   std::uint64_t pledged, bool buffered) {
  const MatchState* const d = &cd->match_state;
  BRISK_Compressor_params p = params;
  CompressionParams c = d->params;
  if (cd->indexed) c.hash_log = std::max(c.hash_log - 2, 6u);
  c = adjust_cparams(c, pledged, 0, ParamDerivationMode::attach_dict, cd->row_match_finder);
  c.window_log = params.cparams.window_log;
  p.cparams = c;
  p.row_match_finder = cd->row_match_finder;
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
  *ctx->prev_block = cd->block_state;
  ctx->dict_id = cd->dict_id;
  ctx->dict_content_size = cd->dict_content_size;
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
  // The workspace is sized for the parameters it is built with; the row
  // tags only when it searches rows.
  bool indexed = false;
  const BRISK_Compressor_params p = comp_dict_params(given, size, &indexed);
  const std::size_t bytes =
      comp_dict_workspace_size(size, p.cparams, storage, comp_dict_rows(p.cparams, p.row_match_finder));
  Workspace ws{};
  if (is_error(workspace_create(&ws, bytes, hooks))) return nullptr;
  BRISK_CompDict* cd = init_comp_dict(&ws, dict, size, storage, kind, given, hooks, err);
  if (cd == nullptr) {
    workspace_free(&ws, hooks);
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
  return CompDictFacts{cd->dict_content_size, cd->compression_level, cd->match_state.params.strategy, cd->indexed,
                       cd->dict_id};
}

std::size_t begin_with_comp_dict(BRISK_Compressor* ctx, const BRISK_CompDict* cd,
                                 const BRISK_Compressor_params& params, std::uint64_t pledged, bool buffered) {
  const BRISK_Compressor_params& own = cd->params;
  const DictUse use = comp_dict_use(cd->dict_content_size, cd->compression_level, own.cparams.strategy, cd->indexed,
                                    pledged, params.dict_attach_policy, params.force_max_window != 0);
  if (use == DictUse::reload) {
    BRISK_TRY(compressBegin_internal(ctx, params, pledged, buffered, cd->dict_content_size));
    const std::size_t id = insert_dictionary(ctx, cd->dict_content, cd->dict_content_size, cd->dict_content_type);
    BRISK_TRY(id);
    ctx->dict_id = static_cast<std::uint32_t>(id);
    ctx->dict_content_size = cd->dict_content_size;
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
  ctx->dict_content_size = cd->dict_content_size;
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
  if (cd->workspace.is_static) return BRISK_ERR(memory_allocation);
  // The record lies in the workspace: it goes with it.
  Workspace ws = cd->workspace;
  const AllocatorHooks hooks = cd->hooks;
  cd->~BRISK_CompDict_s();
  workspace_free(&ws, hooks);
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
  Workspace ws{};
  workspace_init(&ws, workspace, workspace_size, true);
  const BRISK_Compressor_params given = default_params(cparams, AllocatorHooks{nullptr, nullptr, nullptr});
  std::size_t err = 0;
  BRISK_CompDict* cd = init_comp_dict(&ws, dict, size, storage, kind, given, given.allocator, &err);
  if (cd == nullptr) return nullptr;
  cd->compression_level = 0;
  return cd;
}

// The workspace, the record inside it.
std::size_t BRISK_sizeof_CompDict(const BRISK_CompDict* cd) {
  return cd == nullptr ? 0 : workspace_size(&cd->workspace);
}

// The row tags are counted by the automatic rule.
std::size_t BRISK_estimateCompDictSize_advanced(std::size_t dict_size, CompressionParams c, DictStorage storage) {
  const bool rows = lazy_family(c.strategy) && c.window_log > 14;
  return comp_dict_workspace_size(dict_size, c, storage, rows);
}

std::size_t BRISK_estimateCompDictSize(std::size_t dict_size, int level) {
  return BRISK_estimateCompDictSize_advanced(
      dict_size, getCParams_internal(level, kUnknownSize, dict_size, ParamDerivationMode::create_comp_dict),
      DictStorage::by_copy);
}

std::uint32_t BRISK_getDictID_fromCompDict(const BRISK_CompDict* cd) { return cd == nullptr ? 0 : cd->dict_id; }

std::size_t BRISK_compressBegin_usingCompDict_advanced(BRISK_Compressor* ctx, const BRISK_CompDict* cd,
                                                       FrameParams fparams, std::uint64_t pledged) {
  begin_outside_stream(ctx);
  if (cd == nullptr) return BRISK_ERR(dictionary_mismatch);
  const bool known = pledged != kUnknownSize;
  CompressionParams c = cd->match_state.params;
  if (known && pledged >= kReloadMinSize && pledged >= 6 * static_cast<std::uint64_t>(cd->dict_content_size) &&
      cd->compression_level != 0) {
    c = getCParams_internal(cd->compression_level, pledged, cd->dict_content_size, ParamDerivationMode::unknown);
  }
  // A window over the whole source, up to 512 KiB.
  if (known) c.window_log = std::max(c.window_log, ceil_log2(std::min<std::uint64_t>(pledged, 524288)));
  // The frame's parameters are these, the frame parameters and the
  // dictionary's level alone: nothing the caller set on the context for
  // its streamed frames (attach policy, window, literal mode, block size,
  // a sequence producer, workers) carries in.
  BRISK_Compressor_params p = default_params(c, ctx->caller_params.allocator);
  p.fparams = FrameParams{fparams.content_size_flag != 0 ? 1u : 0u, fparams.checksum_flag != 0 ? 1u : 0u,
                          fparams.no_dict_id_flag != 0 ? 1u : 0u};
  p.compression_level = cd->compression_level;
  resolve_switches(&p, c);
  return caller_frame_begun(ctx, begin_with_comp_dict(ctx, cd, p, pledged, false));
}

std::size_t BRISK_compressBegin_usingCompDict(BRISK_Compressor* ctx, const BRISK_CompDict* cd) {
  return BRISK_compressBegin_usingCompDict_advanced(ctx, cd, FrameParams{0, 0, 0}, kUnknownSize);
}

std::size_t BRISK_compress_usingCompDict_advanced(BRISK_Compressor* ctx, void* dst, std::size_t capacity,
                                                  const void* src, std::size_t size, const BRISK_CompDict* cd,
                                                  FrameParams fparams) {
  std::size_t r = BRISK_compressBegin_usingCompDict_advanced(ctx, cd, fparams, size);
  if (!is_error(r)) r = compressEnd_internal(ctx, dst, capacity, src, size);
  return end_library_frame(ctx, r);
}

std::size_t BRISK_compress_usingCompDict(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                         std::size_t size, const BRISK_CompDict* cd) {
  return BRISK_compress_usingCompDict_advanced(ctx, dst, capacity, src, size, cd, FrameParams{1, 0, 0});
}

}  // namespace brisk
