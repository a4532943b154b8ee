// Compression dictionaries loaded at the start of a frame: a full
// dictionary's entropy tables and repeat offsets become the state the
// first block starts from, and its content (or a raw-content dictionary)
// becomes history the frame's matches may refer to, entered into the match
// tables of the frame's strategy.
#include <algorithm>

#include "compress/context.h"
#include "compress/parallel.h"
#include "compress/params.h"
#include "compress/window.h"
#include "entropy/fse.h"
#include "match/binary_tree.h"
#include "match/indexed_dict.h"
#include "match/lazy.h"
#include "match/row.h"

namespace brisk {

using namespace detail;

namespace {

// Held in the first four bytes of a full dictionary. The ID follows in bytes 4 to 7 and the
// entropy tables start at byte 8.
constexpr std::uint32_t kDictMagic = 0xEC30A437;
constexpr std::size_t kMaxDictContent = 3670015998u;

using NormCounts = std::int16_t[kMaxMatchLenCode + 1];

// Whether none of symbols 0..`upto` has a zero count in a description
// whose largest symbol is `largest`.
bool no_zero_count(const NormCounts& norm, unsigned largest, unsigned upto) {
  // A description that stops short of `upto` leaves the later symbols without a code, which counts
  // the same as a zero count. This test also keeps the loop within the described counts.
  if (largest < upto) return false;
  for (unsigned s = 0; s <= upto; ++s) {
    if (norm[s] == 0) return false;
  }
  return true;
}

// One FSE table description: the table built, its counts and the largest
// symbol it describes.
std::size_t read_fse_table(FseEncodingTable* table, unsigned max_symbol, unsigned max_log, bool all_symbols,
                           const std::uint8_t* p, const std::uint8_t* end, NormCounts& norm, unsigned* largest) {
  // In: the largest symbol the caller accepts. Out: the largest one described.
  unsigned symbols = max_symbol;
  unsigned log = 0;
  const std::size_t n = TANS_readNCount(norm, &symbols, &log, p, static_cast<std::size_t>(end - p));
  if (is_error(n) || log > max_log) return BRISK_ERR(dictionary_corrupted);
  // With all_symbols the table spans the whole alphabet, so counts past the last described symbol
  // are read too. The caller must therefore hand in `norm` zeroed, as load_entropy does.
  if (is_error(TANS_buildCTable(table, norm, all_symbols ? max_symbol : symbols, log))) {
    return BRISK_ERR(dictionary_corrupted);
  }
  *largest = symbols;
  return n;
}

// The entropy header of a full dictionary (magic through repeat offsets).
// Result: its size, or dictionary_corrupted.
std::size_t load_entropy(BlockState* bs, const std::uint8_t* dict, std::size_t size) {
  // Skips the magic and the ID. The caller has checked that at least 8 bytes are there. From here
  // p moves over the Huffman table, then the offset, match length and literal length tables, then
  // three 4-byte repeat offsets. An error midway leaves `bs` partly overwritten, so the frame or
  // prepared dictionary being set up must be given up.
  const std::uint8_t* p = dict + 8;
  const std::uint8_t* const end = dict + size;
  CompressionEntropy& e = bs->entropy;
  {
    unsigned max_symbol = 255;
    bool has_zero = false;
    const std::size_t n = HUFFMAN_readCTable(&e.huffman_table, &max_symbol, p, static_cast<std::size_t>(end - p),
                                             &has_zero);
    if (is_error(n)) return BRISK_ERR(dictionary_corrupted);
    // `valid` is kept for a table that has a code for each of the 256 byte values. With a gap,
    // `check` makes a block's own symbols decide whether the table can be used. The three sequence
    // tables below follow the same rule.
    e.huffman_repeat = !has_zero && max_symbol == 255 ? RepeatMode::valid : RepeatMode::check;
    p += n;
  }
  // The offset table's counts are kept until the content's size is known.
  NormCounts of_norm = {};
  unsigned of_largest = 0;
  // Logs are capped at 8 for offsets and 9 for the two length tables. A description with a larger
  // one is refused as corrupted.
  std::size_t n = read_fse_table(&e.offset_table, kMaxOffsetCode, 8, true, p, end, of_norm, &of_largest);
  BRISK_TRY(n);
  p += n;
  NormCounts norm = {};
  unsigned largest = 0;
  n = read_fse_table(&e.match_length_table, kMaxMatchLenCode, 9, false, p, end, norm, &largest);
  BRISK_TRY(n);
  const bool full = no_zero_count(norm, largest, kMaxMatchLenCode);
  e.match_length_repeat = full ? RepeatMode::valid : RepeatMode::check;
  p += n;
  std::memset(norm, 0, sizeof norm);
  n = read_fse_table(&e.literal_length_table, kMaxLitLenCode, 9, false, p, end, norm, &largest);
  BRISK_TRY(n);
  e.literal_length_repeat = no_zero_count(norm, largest, kMaxLitLenCode) ? RepeatMode::valid : RepeatMode::check;
  p += n;
  // The repeat offsets take 12 bytes. Without this test the subtraction below could go negative
  // and wrap to a huge content size.
  if (end - p < 12) return BRISK_ERR(dictionary_corrupted);
  const auto content = static_cast<std::size_t>(end - p - 12);
  // For 1 MiB of content the sum is 1048576 + 131072 = 1179648, whose highest bit is 20, so codes
  // 0 to 20 must all have a count. With no content it is 131072, giving 17. Sizes whose sum would
  // pass 32 bits take 31 directly.
  const unsigned needed =
      content <= 0xFFFFFFFFull - 131072 ? std::min(31u, highbit64(content + 131072)) : 31u;
  // The offset table must code every offset up to the content size plus
  // 128 KiB, so its codes 0..needed.
  e.offset_repeat = no_zero_count(of_norm, of_largest, needed) ? RepeatMode::valid : RepeatMode::check;
  // The first block may use these before the frame has any data of its own, so each must reach
  // back into the content: zero, or a distance longer than the content, makes the dictionary
  // corrupted.
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t r = load32(p + 4 * k);
    if (r == 0 || r > content) return BRISK_ERR(dictionary_corrupted);
    bs->repeat_offsets[k] = r;
  }
  // The header's size, which is also where the content begins.
  return static_cast<std::size_t>(p + 12 - dict);
}

// The content as history before the frame, indexed by the strategy's tables.
void load_content(const DictLoadTarget& t, const std::uint8_t* content, std::size_t size, bool with_long_matches,
                  TableFillMode mode, TableTarget target) {
  MatchState* ms = t.match_state;
  // Tagged entries keep 24 bits of index: a prepared dictionary of the two
  // fast strategies keeps no more of its content than they can address.
  const std::uint32_t strategy = ms->params.strategy;
  const bool tagged = target == TableTarget::for_comp_dict &&
                      (strategy == static_cast<std::uint32_t>(Strategy::fast) ||
                       strategy == static_cast<std::uint32_t>(Strategy::doubleFast));
  const std::size_t max_content = tagged ? kTaggedMaxContent : kMaxDictContent;
  // The end of the content is kept, since it lies nearest to the frame's data and so gives the
  // shortest offsets.
  if (size > max_content) {
    content += size - max_content;
    size = max_content;
  }
  const BRISK_Compressor_params& p = *t.params;
  const std::uint8_t* const end = content + size;
  window_update(&ms->window, content, size, false);
  // The long-distance matcher has a window of its own, which must take in the same content before
  // its table is filled from it.
  if (with_long_matches && t.ldm_state != nullptr) {
    LongMatcherState* const ls = t.ldm_state;
    window_update(&ls->window, content, size, false);
    ls->loaded_dict_end = p.force_max_window ? 0 : static_cast<std::uint32_t>(end - ls->window.base);
    BRISK_longMatch_fillHashTable(ls, content, end, *t.ldm_params);
  }
  const CompressionParams& c = ms->params;
  // Bounds the work by what the tables can hold. With hash_log 17 and chain_log 16 the log is
  // max(20, 17) = 20, so of a 4 MiB content just the last 1 MiB is indexed, though the window
  // covers all of it.
  const unsigned indexed_log = std::min(std::max(c.hash_log + 3, c.chain_log + 1), 31u);
  const std::size_t indexed = std::min(size, std::size_t{1} << indexed_log);
  const std::uint8_t* const first = end - indexed;
  ms->next_to_update = static_cast<std::uint32_t>(first - ms->window.base);
  // An index counted from the window's base, like next_to_update. It stays 0 when the maximum
  // window is forced.
  ms->loaded_dict_end = p.force_max_window ? 0 : static_cast<std::uint32_t>(end - ms->window.base);
  ms->force_non_contiguous = p.deterministic_ref_prefix;
  // The updates below stop 8 bytes before the end, so content this short has no position to enter.
  // It still remains in the window as history.
  if (indexed <= 8) return;
  overflow_correct_if_needed(ms, t.workspace, first, end);
  switch (static_cast<Strategy>(c.strategy)) {
    case Strategy::fast: BRISK_fillHashTable(ms, end, mode, target); break;
    case Strategy::doubleFast: BRISK_fillDoubleHashTable(ms, end, mode, target); break;
    case Strategy::greedy:
    case Strategy::lazy:
    case Strategy::lazy2:
      // The order of the tests matters: the dedicated search table of a prepared dictionary takes
      // precedence over rows, and hash chains are what remains when there is neither.
      if (ms->indexed_dict != 0) {
        BRISK_indexedDict_lazy_loadDictionary(ms, end - 8);
      } else if (ms->tag_table != nullptr) {
        // One tag byte for each hash table entry. They are cleared first so that no tag from
        // earlier use is matched against the new rows.
        std::memset(ms->tag_table, 0, std::size_t{1} << c.hash_log);
        BRISK_row_update(ms, end - 8);
      } else {
        BRISK_insertAndFindFirstIndex(ms, end - 8);
      }
      break;
    // The strategies above lazy2 search a binary tree.
    default: bt_update(ms, end - 8, end); break;
  }
  // The whole content now counts as entered, including the last 8 bytes that some of the fills
  // leave out, so the frame's first update begins at its own data.
  ms->next_to_update = static_cast<std::uint32_t>(end - ms->window.base);
}

}  // namespace

namespace detail {

// Tells the two forms of dictionary apart and loads either one. The result is the dictionary ID, 0
// for raw content or when the parameters suppress the ID, or an error. `automatic` looks for the
// magic and treats anything without it as raw content, while `full_dictionary` insists on it.
std::size_t insert_dictionary(const DictLoadTarget& t, const void* dict, std::size_t size, DictKind kind,
                              TableFillMode mode, TableTarget target) {
  const auto* const d = static_cast<const std::uint8_t*>(dict);
  // Under 8 bytes there is no room for magic and ID. Unless a full dictionary was demanded, this
  // is no error: nothing is loaded and the block state is left as it was.
  if (d == nullptr || size < 8) return kind == DictKind::full_dictionary ? BRISK_ERR(dictionary_mismatch) : 0;
  // Raw content brings no tables, so its first block starts from this reset state. A full
  // dictionary overwrites it in load_entropy.
  block_state_reset(t.block_state);
  if (kind == DictKind::raw_content || (kind == DictKind::automatic && load32(d) != kDictMagic)) {
    load_content(t, d, size, true, mode, target);
    return 0;
  }
  if (load32(d) != kDictMagic) return BRISK_ERR(dictionary_mismatch);
  const std::uint32_t id = t.params->fparams.no_dict_id_flag ? 0 : load32(d + 4);
  const std::size_t header = load_entropy(t.block_state, d, size);
  BRISK_TRY(header);
  // Just the part after the header becomes history. The long-distance matcher is not given a full
  // dictionary's content, unlike raw content above.
  load_content(t, d + header, size - header, false, mode, target);
  return id;
}

// The same for a context's own frame. The entropy state goes to prev_block, which is what the next
// block compressed starts from, and the long-distance state is passed on only when that matcher is
// enabled.
std::size_t insert_dictionary(BRISK_Compressor* ctx, const void* dict, std::size_t size, DictKind kind,
                              TableFillMode mode, TableTarget target) {
  const bool long_matches = ctx->ldm_params.enable == 1;
  const DictLoadTarget t{ctx->prev_block,
                         &ctx->match_state,
                         &ctx->workspace,
                         &ctx->applied_params,
                         long_matches ? &ctx->ldm_state : nullptr,
                         &ctx->ldm_params};
  return insert_dictionary(t, dict, size, kind, mode, target);
}

// Finds the prepared dictionary for the next frame: one the caller referenced, or one built from
// the loaded dictionary on first use and kept for later frames. A null `*out` with result 0 means
// there is none to use, and any prefix or plain dictionary is had from take_frame_dict.
std::size_t stream_comp_dict(BRISK_Compressor* ctx, const BRISK_CompDict** out) {
  DictSlot& slot = ctx->dict_slot;
  *out = nullptr;
  // A prefix takes precedence and is never prepared, as it serves a single frame.
  if (slot.prefix_dict.dict != nullptr) return 0;
  if (slot.comp_dict != nullptr) {
    *out = slot.comp_dict;
    return 0;
  }
  // A context in caller memory cannot allocate one: it reloads instead.
  if (slot.local_dict.dict == nullptr || ctx->static_size != 0) return 0;
  // Parameters changed since it was built: the next frames follow them.
  if (slot.local_comp_dict != nullptr && !comp_dict_made_with(slot.local_comp_dict, ctx->caller_params)) {
    mt_drain(ctx->mt_ctx);  // an abandoned frame's jobs may still read it
    BRISK_freeCompDict(slot.local_comp_dict);
    slot.local_comp_dict = nullptr;
  }
  if (slot.local_comp_dict == nullptr) {
    std::size_t err = 0;
    // By reference, because local_dict stays in the slot as long as this does: BRISK_clearAllDicts
    // drops both together. On failure the pointer stays null, so the next call tries again.
    slot.local_comp_dict = create_comp_dict(slot.local_dict.dict, slot.local_dict.size, DictStorage::by_reference,
                                            slot.local_dict.kind, ctx->caller_params, ctx->allocator, &err);
    BRISK_TRY(err);
  }
  *out = slot.local_comp_dict;
  return 0;
}

// Hands over the plain dictionary for one frame. A prefix wins over the loaded dictionary and is
// forgotten here, so it applies once; the loaded dictionary stays for the frames that follow.
FrameDict take_frame_dict(BRISK_Compressor* ctx) {
  DictSlot& slot = ctx->dict_slot;
  FrameDict d{slot.local_dict.dict, slot.local_dict.size, slot.local_dict.kind};
  if (slot.prefix_dict.dict != nullptr) d = {slot.prefix_dict.dict, slot.prefix_dict.size, slot.prefix_dict.kind};
  slot.prefix_dict = {nullptr, 0, DictKind::automatic};
  return d;
}

}  // namespace detail

std::size_t BRISK_clearAllDicts(BRISK_Compressor* ctx) {
  // Jobs of an abandoned multithreaded frame may still read them.
  mt_drain(ctx->mt_ctx);
  // `owned` is set only for a dictionary loaded by copy. Memory the caller lent is not freed.
  if (ctx->dict_slot.local_dict.owned != nullptr) hooks_free(ctx->allocator, ctx->dict_slot.local_dict.owned);
  ctx->dict_slot.local_dict = {nullptr, 0, DictKind::automatic, nullptr};
  ctx->dict_slot.prefix_dict = {nullptr, 0, DictKind::automatic};
  BRISK_freeCompDict(ctx->dict_slot.local_comp_dict);
  ctx->dict_slot.local_comp_dict = nullptr;
  // Belongs to the caller, so it is forgotten and not freed, unlike local_comp_dict.
  ctx->dict_slot.comp_dict = nullptr;
  return 0;
}

// Only records the dictionary: its content is not examined here, so a corrupted one is reported
// when it is prepared or a frame begins with it. It replaces whatever was set before, and a null
// or empty one just clears. By reference, the buffer must stay unchanged while the context may use
// it.
std::size_t BRISK_Compressor_loadDictionary_advanced(BRISK_Compressor* ctx, const void* dict, std::size_t size,
                                                     DictStorage storage, DictKind kind) {
  if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
  BRISK_clearAllDicts(ctx);
  if (dict == nullptr || size == 0) return 0;
  if (storage == DictStorage::by_copy) {
    // A context in caller memory has nowhere to put a copy. The earlier dictionaries are already
    // gone by this point, as they are when the allocation below fails.
    if (ctx->static_size != 0) return BRISK_ERR(memory_allocation);
    void* copy = hooks_alloc(ctx->allocator, size);
    if (copy == nullptr) return BRISK_ERR(memory_allocation);
    std::memcpy(copy, dict, size);
    ctx->dict_slot.local_dict = {copy, size, kind, copy};
  } else {
    ctx->dict_slot.local_dict = {dict, size, kind, nullptr};
  }
  return 0;
}

std::size_t BRISK_Compressor_loadDictionary(BRISK_Compressor* ctx, const void* dict, std::size_t size) {
  return BRISK_Compressor_loadDictionary_advanced(ctx, dict, size, DictStorage::by_copy, DictKind::automatic);
}

std::size_t BRISK_Compressor_loadDictionary_byReference(BRISK_Compressor* ctx, const void* dict, std::size_t size) {
  return BRISK_Compressor_loadDictionary_advanced(ctx, dict, size, DictStorage::by_reference, DictKind::automatic);
}

// Sets a dictionary for the next frame alone and drops any loaded or referenced one. No copy is
// made, so the prefix must stay readable until that frame is finished.
std::size_t BRISK_Compressor_refPrefix_advanced(BRISK_Compressor* ctx, const void* prefix, std::size_t size,
                                                DictKind kind) {
  if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
  BRISK_clearAllDicts(ctx);
  if (prefix != nullptr && size != 0) ctx->dict_slot.prefix_dict = {prefix, size, kind};
  return 0;
}

std::size_t BRISK_Compressor_refPrefix(BRISK_Compressor* ctx, const void* prefix, std::size_t size) {
  // Raw content, so a prefix that happens to begin with the magic is not parsed as a full
  // dictionary.
  return BRISK_Compressor_refPrefix_advanced(ctx, prefix, size, DictKind::raw_content);
}

namespace {

// A buffer-less or one-shot frame begun with a plain dictionary.
std::size_t begin_with_dict(BRISK_Compressor* ctx, const BRISK_Compressor_params& p, std::uint64_t pledged,
                            const void* dict, std::size_t dict_size) {
  // The frame must be begun first, since the dictionary is loaded into the match and block state
  // that this sets up.
  BRISK_TRY(compressBegin_internal(ctx, p, pledged, false, dict != nullptr ? dict_size : 0));
  const std::size_t id = insert_dictionary(ctx, dict, dict_size, DictKind::automatic);
  BRISK_TRY(id);
  ctx->dict_id = static_cast<std::uint32_t>(id);
  ctx->dict_content_size = dict_size;
  return 0;
}

}  // namespace

std::size_t BRISK_compressBegin_usingDict(BRISK_Compressor* ctx, const void* dict, std::size_t dict_size,
                                          int level) {
  // Sizes are unknown here, so the parameters follow from the level and the dictionary's size
  // alone. The one-shot call below passes its source size as well.
  begin_outside_stream(ctx);
  BRISK_Compressor_params p = level_params_internal(level, kUnknownSize, dict_size, ctx->caller_params);
  return caller_frame_begun(ctx, begin_with_dict(ctx, p, kUnknownSize, dict, dict_size));
}

std::size_t BRISK_compress_usingDict(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                     std::size_t size, const void* dict, std::size_t dict_size, int level) {
  begin_outside_stream(ctx);
  ctx->simple_api_params = level_params_internal(level, size, dict != nullptr ? dict_size : 0, ctx->caller_params);
  std::size_t r = begin_with_dict(ctx, ctx->simple_api_params, size, dict, dict_size);
  if (!is_error(r)) r = compressEnd_internal(ctx, dst, capacity, src, size);
  // Runs whether or not the frame succeeded, with `r` carrying the first error, so the context is
  // closed off on either path.
  return end_library_frame(ctx, r);
}

std::size_t BRISK_Compressor_refCompDict(BRISK_Compressor* ctx, const BRISK_CompDict* cd) {
  if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
  BRISK_clearAllDicts(ctx);
  // Set after the clearing, which would null it. The context only borrows `cd`: the caller keeps
  // it alive while it is referenced, and a null one leaves no dictionary set.
  ctx->dict_slot.comp_dict = cd;
  return 0;
}

}  // namespace brisk
